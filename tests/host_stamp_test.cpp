// The portable half of `kestrune-probe set-host`: the names it accepts, the
// field it finds in a DLL's bytes, the stamp, and the SHA-256 it prints.
#include "probe/stamp/host_stamp.h"

#include <gtest/gtest.h>

#include <string>

#include "gmt/service_host.h"
#include "probe/stamp/sha256.h"

namespace kestrune::probe {
namespace {

TEST(Sha256Test, KnownVectors) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string text, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sha256_hex(c.text.data(), c.text.size()), c.digest) << c.text.size() << " bytes";
}

TEST(CheckHostTest, AcceptsNamesAndAddressesRefusesTheRest) {
  const std::string label63(63, 'a');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    HostProblem want;
  } cases[] = {
      {"time.example.test", HostProblem::OK},
      {"localhost", HostProblem::OK},
      {"my-time.example.com", HostProblem::OK},
      {"192.0.2.10", HostProblem::OK},
      {"3com.example", HostProblem::OK},
      {label63 + ".example", HostProblem::OK},
      {longest, HostProblem::OK},
      {longest + "b", HostProblem::TOO_LONG},
      {"", HostProblem::EMPTY},
      {"http://time.example.test", HostProblem::SCHEME},
      {"time.example.test:80", HostProblem::PORT},
      {"time.example.test/x", HostProblem::PATH},
      {"time example", HostProblem::SPACE},
      {"time\t.example", HostProblem::SPACE},
      {"t\xc3\xafme.example", HostProblem::NOT_ASCII},
      {"time_1.example", HostProblem::BAD_CHARACTER},
      {"user@time.example", HostProblem::BAD_CHARACTER},
      {"time..example", HostProblem::EMPTY_LABEL},
      {"time.example.", HostProblem::EMPTY_LABEL},
      {".time", HostProblem::EMPTY_LABEL},
      {label63 + "a.example", HostProblem::LABEL_TOO_LONG},
      {"-time.example", HostProblem::HYPHEN_AT_EDGE},
      {"time-.example", HostProblem::HYPHEN_AT_EDGE},
      {"256.0.0.1", HostProblem::BAD_ADDRESS},
      {"1.2.3", HostProblem::BAD_ADDRESS},
      {"010.0.0.1", HostProblem::BAD_ADDRESS},
  };
  for (const Case& c : cases) EXPECT_EQ(check_host(c.host), c.want) << '"' << c.host << '"';
}

// A minimal PE image: the DOS header, the PE header of a DLL, one section
// whose raw data runs to the end of the file, and the field inside it.
std::string fixture_dll(uint16_t machine = 0x014c, uint16_t characteristics = 0x2102,
                        int fields = 1, uint32_t checksum = 0) {
  std::string image(0x400, '\0');
  auto put16 = [&](std::size_t at, uint16_t v) {
    image[at] = static_cast<char>(v), image[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::size_t at, uint32_t v) { put16(at, v), put16(at + 2, v >> 16); };
  image[0] = 'M', image[1] = 'Z';
  put32(0x3c, 0x80);
  image.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84, machine);
  put16(0x86, 1);       // one section
  put16(0x94, 0xe0);    // optional header size (PE32)
  put16(0x96, characteristics);
  put32(0x80 + 0x58, checksum);
  const std::size_t section = 0x80 + 24 + 0xe0;
  put32(section + 16, 0x200);  // SizeOfRawData
  put32(section + 20, 0x200);  // PointerToRawData
  for (int i = 0; i < fields; ++i) {
    // The marker and the host, all that a stamp of the host needs.
    const std::size_t at = 0x200 + i * SERVICE_URL_SCHEME_OFFSET;
    image.replace(at, SERVICE_HOST_MARKER_SIZE,
                  std::string(SERVICE_HOST_MARKER, SERVICE_HOST_MARKER_SIZE));
    image.replace(at + SERVICE_HOST_MARKER_SIZE, 8, "a.invali");
  }
  return image;
}

TEST(InspectImageTest, FindsTheOneFieldOfADllAndRefusesOtherFiles) {
  const std::string dll = fixture_dll();
  struct Case {
    const char* what;
    std::string image;
    ImageStatus want;
  } cases[] = {
      {"a DLL with one field", dll, ImageStatus::OK},
      {"x64", fixture_dll(0x8664), ImageStatus::OK},
      {"empty", "", ImageStatus::NOT_A_DLL},
      {"text", "not a DLL at all", ImageStatus::NOT_A_DLL},
      {"a program, not a DLL", fixture_dll(0x014c, 0x0102), ImageStatus::NOT_A_DLL},
      {"an ARM DLL", fixture_dll(0xaa64), ImageStatus::NOT_A_DLL},
      {"no field", fixture_dll(0x014c, 0x2102, 0), ImageStatus::NO_FIELD},
      {"two fields", fixture_dll(0x014c, 0x2102, 2), ImageStatus::SEVERAL_FIELDS},
      {"cut in the section", dll.substr(0, 0x300), ImageStatus::TRUNCATED},
      {"cut in the headers", dll.substr(0, 0x100), ImageStatus::TRUNCATED},
      {"cut in the PE header", dll.substr(0, 0x90), ImageStatus::NOT_A_DLL},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect_image(c.image).status, c.want) << c.what;
  // A name with no terminating zero inside the field is damage, not a host.
  std::string unterminated = dll;
  const std::size_t field = inspect_image(dll).field;
  unterminated.replace(field, SERVICE_HOST_CAPACITY, std::string(SERVICE_HOST_CAPACITY, 'a'));
  EXPECT_EQ(inspect_image(unterminated).status, ImageStatus::BAD_FIELD);
  EXPECT_EQ(inspect_image(dll).host, "a.invali");
}

TEST(StampHostTest, SameHostSameBytesAndTheOriginalComesBack) {
  for (uint32_t checksum : {0u, 1u}) {
    std::string original = fixture_dll(0x014c, 0x2102, 1, checksum);
    if (checksum) stamp_host(original, inspect_image(original).field, "a.invali");
    const std::size_t field = inspect_image(original).field;
    std::string image = original;
    stamp_host(image, field, std::string(253, 'h'));
    stamp_host(image, field, "time.example.test");
    const ImageInfo info = inspect_image(image);
    EXPECT_EQ(info.status, ImageStatus::OK);
    EXPECT_EQ(info.host, "time.example.test");
    std::string again = image;
    stamp_host(again, field, "time.example.test");
    EXPECT_EQ(again, image);
    // The checksum, when there is one, is that of the stamped bytes.
    const uint32_t stored = static_cast<uint8_t>(image[0xd8]) |
                            static_cast<uint8_t>(image[0xd9]) << 8 |
                            static_cast<uint8_t>(image[0xda]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(image[0xdb])) << 24;
    EXPECT_EQ(stored, checksum ? pe_checksum(image) : 0u);
    stamp_host(image, field, "a.invali");
    EXPECT_EQ(image, original) << "checksum " << checksum;
  }
}

}  // namespace
}  // namespace kestrune::probe
