// The platform's socket headers, for the portable files that convert between
// our addresses and the system's socket addresses.
#pragma once

#ifdef _WIN32
// Winsock must come before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
