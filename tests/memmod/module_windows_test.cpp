// Loads a real DLL from memory under the system (or Wine): relocation of a
// second copy, imports, TLS callbacks, the entry point, C++ exceptions
// through the registered unwind data, exports, and unloading.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string_view>

#include "memmod/module.h"

namespace testdll {
const std::map<std::string_view, std::string_view>& embeddedFiles();
}

namespace {

std::span<const std::uint8_t> testDLL() {
  std::string_view b = testdll::embeddedFiles().at("testdll.dll");
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

template <class F>
F* proc(const memmod::Module& m, std::string_view name) {
  auto p = m.ProcAddressByName(name);
  EXPECT_TRUE(p.has_value()) << name << ": " << p.error().Message();
  return p ? reinterpret_cast<F*>(*p) : nullptr;
}

TEST(Module, LoadsCallsAndUnloads) {
  auto first = memmod::Module::LoadLibrary(testDLL());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = memmod::Module::LoadLibrary(testDLL());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // The second copy cannot share the first one's address: it was relocated.
  EXPECT_NE((*first)->CodeBase(), (*second)->CodeBase());
  EXPECT_TRUE((*second)->IsRelocated());

  for (auto* m : {first->get(), second->get()}) {
    auto* add = proc<int(int, int)>(*m, "memmod_test_add");
    auto* thrower = proc<int(int)>(*m, "memmod_test_throw");
    auto* counts = proc<int()>(*m, "memmod_test_counts");
    ASSERT_TRUE(add && thrower && counts);
    EXPECT_EQ(add(40, 2), 42);
    EXPECT_EQ(thrower(2), 2);
    EXPECT_EQ(thrower(7), 100 + int(std::string_view("too large: 7").size()));
    // One TLS callback of ours, one process attach, one global constructed.
    EXPECT_EQ(counts(), 111);
  }

  // Code in the image asking for its own module gets the program's.
  void* own = proc<void*()>(**first, "memmod_test_own_module")();
  EXPECT_NE(own, nullptr);
  EXPECT_EQ(own, proc<void*()>(**first, "memmod_test_program_module")());

  auto missing = (*first)->ProcAddressByName("memmod_test_nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Function not found by name");

  int detaches = 0;
  proc<void(int*)>(**second, "memmod_test_watch")(&detaches);
  (*second)->Free();
  EXPECT_EQ(detaches, 1);
  (*second)->Free();
  EXPECT_EQ(detaches, 1);

  // The first copy still works after the second is gone.
  EXPECT_EQ(proc<int(int, int)>(**first, "memmod_test_add")(1, 2), 3);
}

TEST(Module, RefusesBadImagesWithoutLoadingAnything) {
  std::vector<std::uint8_t> image(testDLL().begin(), testDLL().end());
  struct testCase {
    const char* name;
    std::size_t size;
    const char* want;
  };
  const testCase cases[] = {
      {"truncated in the headers", 100, "Incomplete IMAGE_NT_HEADERS"},
      {"truncated in the sections", image.size() / 2, "Error copying sections: Incomplete section"},
  };
  for (const auto& c : cases) {
    auto m = memmod::Module::LoadLibrary(std::span(image).first(c.size));
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }
}

}  // namespace

#endif
