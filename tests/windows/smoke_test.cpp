// Smoke test of the Windows build: the cross-built third-party libraries link
// into one executable and work under the Windows API (GnuTLS's hashing, its
// system trust store, and a QUIC Initial packet built by ngtcp2 whose
// handshake and packet protection come from GnuTLS).
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

TEST(WindowsSmoke, GnutlsSha256) {
  std::array<std::uint8_t, 32> digest{};
  // The expected bytes are the published SHA-256 test vector for "abc". The length 3 leaves out
  // the terminating zero, which would change the digest.
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, "abc", 3, digest.data()), 0);
  const std::array<std::uint8_t, 32> want = {
      0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad,
  };
  EXPECT_EQ(digest, want);
}

TEST(WindowsSmoke, GnutlsReadsTheSystemTrustStore) {
  gnutls_certificate_credentials_t cred = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  // The call returns the number of certificates it loaded, or a negative error code, so an empty
  // store fails here just as an error does. EXPECT rather than ASSERT lets the test go on to free
  // the credentials.
  EXPECT_GT(gnutls_certificate_set_x509_system_trust(cred), 0);
  gnutls_certificate_free_credentials(cred);
}

// ngtcp2 counts time in nanoseconds and needs timestamps that do not go backwards, hence the
// steady clock. The connection's initial timestamp and the later write both take their time from
// here.
std::uint64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns void because ASSERT_EQ needs that. A failure marks the test as failed but leaves only
// this helper, not the test that called it.
void randomBytes(std::uint8_t* dest, size_t len) {
  ASSERT_EQ(gnutls_rnd(GNUTLS_RND_RANDOM, dest, len), 0);
}

// Owns the handles of one client. They start as null and the destructor skips those still null, so
// an ASSERT that leaves the test halfway through setup releases just what was created.
// ref.user_data points back at the object, so it must stay at its address once wired up.
struct quicClient {
  ngtcp2_crypto_conn_ref ref{};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_conn* conn = nullptr;

  ~quicClient() {
    // The connection goes first, because deleting it runs callbacks that free its GnuTLS cipher
    // contexts. The session goes before the credentials, since GnuTLS keeps only a reference to
    // them in the session.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Leads the crypto helpers from the TLS session back to the connection: session pointer, ref,
// user_data, conn. conn is read at call time, so the ref can be set up before the connection
// exists.
ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<quicClient*>(ref->user_data)->conn;
}

void fillRandom(std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Fills in both the connection ID and its stateless reset token. A failed random read is reported
// as a callback failure, which makes ngtcp2 give up the call in progress.
int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  return 0;
}

TEST(WindowsSmoke, Ngtcp2WritesAnInitialPacketProtectedByGnutls) {
  quicClient c;
  c.ref.get_conn = connOf;
  c.ref.user_data = &c;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&c.cred), 0);
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  ASSERT_EQ(gnutls_init(&c.session,
                        GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA),
            0);
  // QUIC runs on TLS 1.3 only, so the other versions are removed first and that one is added back.
  // The ciphers are narrowed in the same way to the two AES-GCM suites.
  ASSERT_EQ(gnutls_priority_set_direct(
                c.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM",
                nullptr),
            0);
  ASSERT_EQ(ngtcp2_crypto_gnutls_configure_client_session(c.session), 0);
  // The ngtcp2 helpers read the session pointer as an ngtcp2_crypto_conn_ref, so it has to be
  // &c.ref and not &c or the connection.
  gnutls_session_set_ptr(c.session, &c.ref);
  ASSERT_EQ(gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.cred), 0);
  const gnutls_datum_t alpn{
      const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};
  ASSERT_EQ(gnutls_alpn_set_protocols(c.session, &alpn, 1, GNUTLS_ALPN_MANDATORY), 0);
  // The length 9 counts "localhost" without its terminating zero. The same text is searched for in
  // the finished packet below.
  ASSERT_EQ(gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, "localhost", 9), 0);

  // Apart from the random source and the connection IDs, the callbacks are ngtcp2's ready-made
  // crypto helpers, which reach GnuTLS through the session.
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.rand = fillRandom;
  callbacks.get_new_connection_id = newConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid{}, scid{};
  // A client's first destination ID must have at least 8 bytes, and QUIC version 1 allows at most
  // 20.
  dcid.datalen = 18;
  scid.datalen = 8;
  randomBytes(dcid.data, dcid.datalen);
  randomBytes(scid.data, scid.datalen);

  // No socket is opened: the addresses only describe the path to ngtcp2.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(50000);
  remote.sin_port = htons(4433);
  ngtcp2_path path{};
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote};

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowNanos();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_data = 1 << 20;

  ASSERT_EQ(ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                   &settings, &params, nullptr, &c),
            0);
  // Has to come before the first write, which starts the TLS handshake through this handle.
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);

  std::array<std::uint8_t, 1500> packet{};
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_pkt(c.conn, nullptr, &info, packet.data(), packet.size(), nowNanos());
  // Zero would mean that nothing was written and a negative value is an error code. Stopping here
  // also keeps the conversions of n to size_t below meaningful.
  ASSERT_GT(n, 0) << ngtcp2_strerror(static_cast<int>(n));

  // A client's first datagram is padded to 1200 bytes and starts with a long
  // header of type Initial that names our version and connection IDs.
  EXPECT_EQ(n, 1200);
  EXPECT_EQ(packet[0] & 0x80, 0x80);
  ngtcp2_version_cid vc{};
  ASSERT_EQ(ngtcp2_pkt_decode_version_cid(&vc, packet.data(), static_cast<size_t>(n), 0), 0);
  EXPECT_EQ(vc.version, NGTCP2_PROTO_VER_V1);
  // The lengths are asserted first so that memcmp stays within both IDs.
  ASSERT_EQ(vc.dcidlen, dcid.datalen);
  EXPECT_EQ(std::memcmp(vc.dcid, dcid.data, dcid.datalen), 0);
  ASSERT_EQ(vc.scidlen, scid.datalen);
  EXPECT_EQ(std::memcmp(vc.scid, scid.data, scid.datalen), 0);
  // The ClientHello inside is encrypted: the server name does not show.
  const std::string_view bytes(reinterpret_cast<const char*>(packet.data()),
                               static_cast<size_t>(n));
  EXPECT_EQ(bytes.find("localhost"), std::string_view::npos);
  // A server would accept it as the start of a connection.
  ngtcp2_pkt_hd hd{};
  EXPECT_EQ(ngtcp2_accept(&hd, packet.data(), static_cast<size_t>(n)), 0);
  EXPECT_EQ(hd.type, NGTCP2_PKT_INITIAL);
}

}  // namespace
