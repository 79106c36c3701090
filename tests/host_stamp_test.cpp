// The portable half of `kestrune-probe set-host`: the URLs it accepts, the
// field's bytes, the field it finds in a DLL's bytes, the stamp, and the
// SHA-256 it prints.
#include "probe/stamp/host_stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

#include "gmt/service_host.h"
#include "probe/stamp/sha256.h"

namespace kestrune::probe {

// Failures name the URL and the problem, not their bytes.
void PrintTo(const StampedUrl& url, std::ostream* out) { *out << url_text(url); }
void PrintTo(UrlProblem problem, std::ostream* out) { *out << url_problem_text(problem); }
void PrintTo(ImageStatus status, std::ostream* out) { *out << image_status_text(status); }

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
      // Each side of the padding's edges, after no block and after one:
      // a tail of 55 bytes pads within its block, 56 to 63 need another.
      // (Python's hashlib.sha256(b"a" * n).)
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sha256_hex(c.text.data(), c.text.size()), c.digest) << c.text.size() << " bytes";
}

// The longest label DNS allows, and the longest name: 253 characters.
const std::string LABEL63(63, 'a');
const std::string LONGEST = LABEL63 + "." + LABEL63 + "." + LABEL63 + "." + std::string(61, 'b');

// What a user would paste, and what the DLL's field then holds.
TEST(ParseServiceUrlTest, AcceptedUrlsInTheirOneSpelling) {
  const std::string long_path = "/" + std::string(254, 'p');
  constexpr Scheme HTTP = Scheme::HTTP, HTTPS = Scheme::HTTPS;
  struct Case {
    std::string text;
    StampedUrl want;
    std::string shown;  // written out by hand: the one spelling set-host shows
  } cases[] = {
      {"time.example.test", {HTTP, "time.example.test", 80, "/access/gmt.php"},
       "http://time.example.test/access/gmt.php"},
      {"localhost", {HTTP, "localhost", 80, "/access/gmt.php"},
       "http://localhost/access/gmt.php"},
      {"my-time.example.com", {HTTP, "my-time.example.com", 80, "/access/gmt.php"},
       "http://my-time.example.com/access/gmt.php"},
      {"3com.example", {HTTP, "3com.example", 80, "/access/gmt.php"},
       "http://3com.example/access/gmt.php"},
      {LABEL63 + ".example", {HTTP, LABEL63 + ".example", 80, "/access/gmt.php"},
       "http://" + LABEL63 + ".example" + "/access/gmt.php"},
      {LONGEST, {HTTP, LONGEST, 80, "/access/gmt.php"},
       "http://" + LONGEST + "/access/gmt.php"},
      {"192.0.2.10", {HTTP, "192.0.2.10", 80, "/access/gmt.php"},
       "http://192.0.2.10/access/gmt.php"},
      {"127.0.0.1:8080", {HTTP, "127.0.0.1", 8080, "/access/gmt.php"},
       "http://127.0.0.1:8080/access/gmt.php"},
      {"time.example.test:1", {HTTP, "time.example.test", 1, "/access/gmt.php"},
       "http://time.example.test:1/access/gmt.php"},
      {"time.example.test:65535", {HTTP, "time.example.test", 65535, "/access/gmt.php"},
       "http://time.example.test:65535/access/gmt.php"},
      {"time.example.test:08080", {HTTP, "time.example.test", 8080, "/access/gmt.php"},
       "http://time.example.test:8080/access/gmt.php"},
      {"time.example.test/t.php", {HTTP, "time.example.test", 80, "/t.php"},
       "http://time.example.test/t.php"},
      {"http://time.example.test", {HTTP, "time.example.test", 80, "/access/gmt.php"},
       "http://time.example.test/access/gmt.php"},
      {"https://time.example.test", {HTTPS, "time.example.test", 443, "/access/gmt.php"},
       "https://time.example.test/access/gmt.php"},
      {"https://time.example.test:8443/t.php", {HTTPS, "time.example.test", 8443, "/t.php"},
       "https://time.example.test:8443/t.php"},
      {"https://time.example.test:80", {HTTPS, "time.example.test", 80, "/access/gmt.php"},
       "https://time.example.test:80/access/gmt.php"},
      {"http://time.example.test:443/", {HTTP, "time.example.test", 443, "/"},
       "http://time.example.test:443/"},
      // What DNS and URLs ignore: the case of the scheme and the host, the
      // default port written out. The path keeps its case.
      {"HTTP://Time.Example.TEST:80/Access/GMT.php", {HTTP, "time.example.test", 80, "/Access/GMT.php"},
       "http://time.example.test/Access/GMT.php"},
      {"HtTpS://TIME.example.test:443", {HTTPS, "time.example.test", 443, "/access/gmt.php"},
       "https://time.example.test/access/gmt.php"},
      // A lone slash is the path "/", as typed.
      {"https://time.example.test/", {HTTPS, "time.example.test", 443, "/"},
       "https://time.example.test/"},
      {"http://time.example.test//a/./b/", {HTTP, "time.example.test", 80, "//a/./b/"},
       "http://time.example.test//a/./b/"},
      {"http://time.example.test/a%20b%2F;v=1,x@y:z~!$&'()*+", {HTTP, "time.example.test", 80, "/a%20b%2F;v=1,x@y:z~!$&'()*+"},
       "http://time.example.test/a%20b%2F;v=1,x@y:z~!$&'()*+"},
      {"http://time.example.test" + long_path, {HTTP, "time.example.test", 80, long_path},
       "http://time.example.test" + long_path},
      {"[::1]", {HTTP, "[::1]", 80, "/access/gmt.php"},
       "http://[::1]/access/gmt.php"},
      {"[::1]:8080", {HTTP, "[::1]", 8080, "/access/gmt.php"},
       "http://[::1]:8080/access/gmt.php"},
      {"http://[2001:DB8::A]:8080/t", {HTTP, "[2001:db8::a]", 8080, "/t"},
       "http://[2001:db8::a]:8080/t"},
      {"https://[::ffff:192.0.2.10]/", {HTTPS, "[::ffff:192.0.2.10]", 443, "/"},
       "https://[::ffff:192.0.2.10]/"},
      {"[1:2:3:4:5:6:7:8]", {HTTP, "[1:2:3:4:5:6:7:8]", 80, "/access/gmt.php"},
       "http://[1:2:3:4:5:6:7:8]/access/gmt.php"},
      {"[1::]", {HTTP, "[1::]", 80, "/access/gmt.php"},
       "http://[1::]/access/gmt.php"},
      {"[::]", {HTTP, "[::]", 80, "/access/gmt.php"},
       "http://[::]/access/gmt.php"},
  };
  for (const Case& c : cases) {
    StampedUrl got;
    ASSERT_EQ(parse_service_url(c.text, got), UrlProblem::OK) << c.text;
    EXPECT_EQ(got, c.want) << c.text << " -> " << url_text(got);
    EXPECT_EQ(url_text(got), c.shown) << c.text;
    // Shown, it reads back as itself.
    StampedUrl again;
    EXPECT_EQ(parse_service_url(url_text(got), again), UrlProblem::OK) << url_text(got);
    EXPECT_EQ(again, got) << url_text(got);
  }
}

TEST(ParseServiceUrlTest, RefusedUrlsSayWhy) {
  struct Case {
    std::string text;
    UrlProblem want;
  } cases[] = {
      {"", UrlProblem::EMPTY},
      {"http://", UrlProblem::EMPTY},
      {"http:///access/gmt.php", UrlProblem::EMPTY},
      {":8080", UrlProblem::EMPTY},
      {"t\xc3\xafme.example", UrlProblem::NOT_ASCII},
      {"http://time.example/caf\xc3\xa9", UrlProblem::NOT_ASCII},
      {"time example", UrlProblem::SPACE},
      {"time\t.example", UrlProblem::SPACE},
      {"http://time.example/a b", UrlProblem::SPACE},
      {" time.example", UrlProblem::SPACE},
      {"ftp://time.example", UrlProblem::SCHEME},
      {"file:///C:/time", UrlProblem::SCHEME},
      {"ws://time.example/t", UrlProblem::SCHEME},
      {"http:/time.example", UrlProblem::SCHEME},
      {"https:time.example", UrlProblem::SCHEME},
      {"user:pw@time.example", UrlProblem::CREDENTIALS},
      {"http://user@time.example/t", UrlProblem::CREDENTIALS},
      {"https://user:pw@time.example:8443/", UrlProblem::CREDENTIALS},
      {"http://time.example/t.php?x=1", UrlProblem::QUERY},
      {"time.example/?", UrlProblem::QUERY},
      {"time.example?x", UrlProblem::QUERY},
      {"http://time.example/t.php#top", UrlProblem::FRAGMENT},
      {"time.example#", UrlProblem::FRAGMENT},
      {"time.example:", UrlProblem::BAD_PORT},
      {"time.example:0", UrlProblem::BAD_PORT},
      {"time.example:65536", UrlProblem::BAD_PORT},
      {"time.example:99999999999999999999", UrlProblem::BAD_PORT},
      {"time.example:http", UrlProblem::BAD_PORT},
      {"time.example:-80", UrlProblem::BAD_PORT},
      {"time.example:+80", UrlProblem::BAD_PORT},
      {"time.example:80:80", UrlProblem::BAD_PORT},
      {"[::1]:0", UrlProblem::BAD_PORT},
      {"::1", UrlProblem::IPV6_WITHOUT_BRACKETS},
      {"2001:db8::10", UrlProblem::IPV6_WITHOUT_BRACKETS},
      {"http://::1/t", UrlProblem::IPV6_WITHOUT_BRACKETS},
      {"::1:8080", UrlProblem::IPV6_WITHOUT_BRACKETS},
      {"[::1", UrlProblem::BAD_IPV6},
      {"[::1]8080", UrlProblem::BAD_IPV6},
      {"[]", UrlProblem::BAD_IPV6},
      {"[1:2:3:4:5:6:7:8:9]", UrlProblem::BAD_IPV6},
      {"[1:2:3:4:5:6:7]", UrlProblem::BAD_IPV6},
      // "::" stands for one zero group at least: never beside eight written.
      {"[1:2:3:4::5:6:7:8]", UrlProblem::BAD_IPV6},
      {"[::1:2:3:4:5:6:7:8]", UrlProblem::BAD_IPV6},
      {"[1:2:3:4:5:6:7:8::]", UrlProblem::BAD_IPV6},
      {"[1:2:3:4:5:6::1.2.3.4]", UrlProblem::BAD_IPV6},
      {"[1::2::3]", UrlProblem::BAD_IPV6},
      {"[:::]", UrlProblem::BAD_IPV6},
      {"[:1]", UrlProblem::BAD_IPV6},
      {"[1:]", UrlProblem::BAD_IPV6},
      {"[12345::]", UrlProblem::BAD_IPV6},
      {"[fe80::1%25eth0]", UrlProblem::BAD_IPV6},
      {"[::g]", UrlProblem::BAD_IPV6},
      {"[192.0.2.10]", UrlProblem::BAD_IPV6},
      {"[::1.2.3]", UrlProblem::BAD_IPV6},
      {"[1:2:3:4:5:6:7:1.2.3.4]", UrlProblem::BAD_IPV6},
      {LONGEST + "b", UrlProblem::TOO_LONG},
      {"time_1.example", UrlProblem::BAD_CHARACTER},
      {"time.example]", UrlProblem::BAD_CHARACTER},
      {"time..example", UrlProblem::EMPTY_LABEL},
      {"time.example.", UrlProblem::EMPTY_LABEL},
      {".time", UrlProblem::EMPTY_LABEL},
      {LABEL63 + "a.example", UrlProblem::LABEL_TOO_LONG},
      {"-time.example", UrlProblem::HYPHEN_AT_EDGE},
      {"time-.example", UrlProblem::HYPHEN_AT_EDGE},
      {"256.0.0.1", UrlProblem::BAD_ADDRESS},
      {"1.2.3", UrlProblem::BAD_ADDRESS},
      {"010.0.0.1", UrlProblem::BAD_ADDRESS},
      {"1:2", UrlProblem::BAD_ADDRESS},
      {"http://time.example/a\"b", UrlProblem::PATH_CHARACTER},
      {"http://time.example/a\\b", UrlProblem::PATH_CHARACTER},
      {"http://time.example/<t>", UrlProblem::PATH_CHARACTER},
      {"http://time.example/a{b}|^`", UrlProblem::PATH_CHARACTER},
      {"http://time.example/100%", UrlProblem::PATH_CHARACTER},
      {"http://time.example/%2", UrlProblem::PATH_CHARACTER},
      {"http://time.example/%zz", UrlProblem::PATH_CHARACTER},
      {"http://time.example/" + std::string(255, 'p'), UrlProblem::PATH_TOO_LONG},
  };
  for (const Case& c : cases) {
    StampedUrl url = default_service_url("kept.example");
    EXPECT_EQ(parse_service_url(c.text, url), c.want) << '"' << c.text << '"';
    EXPECT_EQ(url, default_service_url("kept.example")) << "changed by " << c.text;
    EXPECT_NE(std::string(url_problem_text(c.want)).find("e.g."), std::string::npos)
        << url_problem_text(c.want);
  }
}

// The field's bytes: the default in any spelling is the shipped field, a
// field of another layout or damaged is not read as a URL.
TEST(FieldBytesTest, OneUrlOneFieldAndNothingElseReadsAsOne) {
  const StampedUrl shipped = default_service_url("time.kestrune.invalid");
  const std::string shipped_bytes = field_bytes(shipped);
  ASSERT_EQ(shipped_bytes.size(), FIELD_SIZE);
  // The layout the DLL reads: host, kind, port (little-endian), path.
  ServiceUrlField built{"", {{"time.kestrune.invalid", KIND_HTTP_BODY, {80, 0},
                              "/access/gmt.php"}}};
  EXPECT_EQ(shipped_bytes, std::string(reinterpret_cast<const char*>(&built) +
                                           SERVICE_HOST_MARKER_SIZE, FIELD_SIZE));
  for (const char* spelling :
       {"time.kestrune.invalid", "TIME.Kestrune.Invalid", "time.kestrune.invalid:80",
        "http://time.kestrune.invalid", "HTTP://Time.Kestrune.Invalid:80/access/gmt.php",
        "time.kestrune.invalid/access/gmt.php"}) {
    StampedUrl url;
    ASSERT_EQ(parse_service_url(spelling, url), UrlProblem::OK) << spelling;
    EXPECT_EQ(field_bytes(url), shipped_bytes) << spelling;
  }
  StampedUrl https;
  ASSERT_EQ(parse_service_url("https://[::1]:8443/t", https), UrlProblem::OK);
  const std::string bytes = field_bytes(https);
  ServiceUrlField field{};
  std::memcpy(reinterpret_cast<char*>(&field) + SERVICE_HOST_MARKER_SIZE, bytes.data(),
              FIELD_SIZE);
  EXPECT_STREQ(field.sources[0].host, "[::1]");
  EXPECT_EQ(field.sources[0].kind, KIND_HTTPS_BODY);
  EXPECT_EQ(field.sources[0].port[0] | field.sources[0].port[1] << 8, 8443);
  EXPECT_STREQ(field.sources[0].path, "/t");

  StampedUrl read;
  ASSERT_TRUE(read_field(bytes, read));
  EXPECT_EQ(read, https);
  auto changed = [&](std::size_t at, char c) {
    std::string b = bytes;
    b[at] = c;
    return b;
  };
  const std::size_t scheme = SERVICE_URL_KIND_OFFSET - SERVICE_HOST_MARKER_SIZE;
  const std::size_t port = SERVICE_URL_PORT_OFFSET - SERVICE_HOST_MARKER_SIZE;
  const std::size_t path = SERVICE_URL_PATH_OFFSET - SERVICE_HOST_MARKER_SIZE;
  // Port 0 is the scheme's own, as the DLL reads it.
  StampedUrl own_port;
  ASSERT_TRUE(read_field(changed(port, 0).replace(port + 1, 1, 1, '\0'), own_port));
  EXPECT_EQ(own_port.port, HTTPS_PORT);
  // An older DLL's field ends with the host: other data follows it.
  std::string older = bytes;
  older.replace(scheme, FIELD_SIZE - scheme, std::string(FIELD_SIZE - scheme, '\x41'));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one byte short", bytes.substr(0, FIELD_SIZE - 1)},
      {"an older layout", older},
      {"no zero after the host", std::string(SERVICE_HOST_CAPACITY, 'a') + bytes.substr(scheme)},
      {"a bad host", changed(0, '-')},
      // The kind byte's values before the Date source: another version's.
      {"the older layout's http", changed(scheme, 0)},
      {"the older layout's https", changed(scheme, 1)},
      {"a Date over plain http (no kind)", changed(scheme, 0x33)},
      {"kind 2", changed(scheme, 2)},
      {"a path without its slash", changed(path, 't')},
      {"an empty path", changed(path, '\0')},
      {"a space in the path", changed(path + 1, ' ')},
      {"no zero after the path", bytes.substr(0, path) + std::string(SERVICE_PATH_CAPACITY, '/')},
      {"bytes after the host's zero", changed(SERVICE_HOST_CAPACITY - 1, 'x')},
      {"bytes after the path's zero", changed(path + SERVICE_PATH_CAPACITY - 1, 'x')},
  };
  for (const Case& c : cases) {
    StampedUrl url = shipped;
    EXPECT_FALSE(read_field(c.bytes, url)) << c.what;
    EXPECT_EQ(url, shipped) << c.what;
  }
}

// Several Date sources: each in its own 513 bytes, in order, then zeros;
// what the probe writes, the probe reads back and the DLL reads the same.
StampedUrl date_url(const std::string& text) {
  StampedUrl url;
  EXPECT_EQ(parse_date_url(text, url), UrlProblem::OK) << text;
  return url;
}

ServiceUrlField as_field(const std::string& bytes) {
  ServiceUrlField field{};
  std::memcpy(field.marker, SERVICE_HOST_MARKER, SERVICE_HOST_MARKER_SIZE);
  std::memcpy(reinterpret_cast<char*>(&field) + SERVICE_HOST_MARKER_SIZE, bytes.data(),
              std::min(bytes.size(), FIELD_SIZE));
  return field;
}

TEST(FieldBytesTest, OneToThreeDateSourcesInOrderReadAsTheDllReadsThem) {
  const StampedUrl a = date_url("https://broker.example"),
                   b = date_url("https://[::1]:8443/status"),
                   c = date_url("https://" + LONGEST + ":65535/" + std::string(254, 'p'));
  const StampedSources cases[] = {{a}, {a, b}, {b, a}, {a, b, c}, {c, b, a}};
  for (const StampedSources& sources : cases) {
    const std::string bytes = field_bytes(sources);
    ASSERT_EQ(bytes.size(), FIELD_SIZE);
    StampedSources read;
    ASSERT_TRUE(read_field(bytes, read)) << sources.size() << " sources";
    EXPECT_EQ(read, sources);
    const ServiceUrlField field = as_field(bytes);
    const ServiceUrls urls = read_service_urls(field);
    ASSERT_EQ(urls.count, sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // Each source's kind byte where the layout puts it.
      EXPECT_EQ(static_cast<uint8_t>(bytes[service_source_offset(i) - SERVICE_HOST_MARKER_SIZE +
                                           SERVICE_SOURCE_KIND_OFFSET]),
                KIND_HTTPS_DATE);
      EXPECT_TRUE(urls.source[i].date && urls.source[i].secure);
      EXPECT_EQ(urls.source[i].host, sources[i].host);
      EXPECT_EQ(urls.source[i].port, sources[i].port);
      EXPECT_EQ(urls.source[i].path, sources[i].path);
      EXPECT_EQ(urls.source[i].host.data(), field.sources[i].host);
    }
    // The entries after the last source are all zeros: no source.
    EXPECT_EQ(bytes.find_first_not_of('\0', service_source_offset(sources.size()) -
                                                 SERVICE_HOST_MARKER_SIZE),
              std::string::npos);
    // One source is a field of one source.
    StampedUrl one;
    EXPECT_EQ(read_field(bytes, one), sources.size() == 1);
  }
  // The shipped field as built into this program: one body source, as the
  // probe writes the default.
  const ServiceUrls shipped = service_urls();
  ASSERT_EQ(shipped.count, 1);
  EXPECT_FALSE(shipped.source[0].date);
  EXPECT_EQ(service_url().host, shipped.source[0].host);
}

// Fields neither the probe reads nor the DLL asks: a further source after a
// body source, a further source that is not a Date source, a gap, an entry
// of kind 0 that is not all zeros, and the kinds of earlier layouts.
TEST(FieldBytesTest, OtherCombinationsAreDamagedForProbeAndDllAlike) {
  const StampedUrl a = date_url("https://broker.example"), b = date_url("https://www.example.com");
  StampedUrl body;
  ASSERT_EQ(parse_service_url("https://time.example.com/t.php", body), UrlProblem::OK);
  const std::size_t second = service_source_offset(1) - SERVICE_HOST_MARKER_SIZE;
  const std::size_t third = service_source_offset(2) - SERVICE_HOST_MARKER_SIZE;
  auto changed = [](std::string bytes, std::size_t at, char c) {
    bytes[at] = c;
    return bytes;
  };
  // Source 1 of `first`, source 2 of `other` (its bytes whole).
  auto after = [&](const StampedUrl& first, const StampedUrl& other) {
    std::string bytes = field_bytes(first);
    return bytes.replace(second, SERVICE_SOURCE_SIZE,
                         field_bytes(other).substr(0, SERVICE_SOURCE_SIZE));
  };
  const std::string two = field_bytes(StampedSources{a, b});
  const std::string gap = std::string(field_bytes(a)).replace(
      third, SERVICE_SOURCE_SIZE, field_bytes(b).substr(0, SERVICE_SOURCE_SIZE));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a Date source after a body source", after(body, b)},
      {"a body source after a Date source", after(a, body)},
      {"a body source after a body source", after(body, body)},
      {"source 3 without source 2", gap},
      {"source 2 of kind 0, not all zeros", changed(two, second + SERVICE_SOURCE_KIND_OFFSET, 0)},
      {"a byte after source 2's entry of no source",
       changed(field_bytes(a), second + SERVICE_SOURCE_SIZE - 1, 'x')},
      {"source 1 of no source", std::string(FIELD_SIZE, '\0')},
      {"source 2 of the one-source layout's Date kind",
       changed(two, second + SERVICE_SOURCE_KIND_OFFSET, 0x22)},
      {"source 2 with no host", changed(two, second, '\0')},
  };
  for (const Case& c : cases) {
    StampedSources read = {a};
    EXPECT_FALSE(read_field(c.bytes, read)) << c.what;
    EXPECT_EQ(read, StampedSources{a}) << c.what << ": changed";
    EXPECT_EQ(read_service_urls(as_field(c.bytes)).count, 0) << c.what;
  }
  // Source 1 of an earlier layout's kind: the probe refuses it, the DLL asks
  // nothing, whatever follows it.
  for (const std::string& bytes : {field_bytes(a), field_bytes(body), two}) {
    for (const uint8_t kind : {0x00, 0x01, 0x20, 0x21, 0x22, 0x33}) {
      const std::string older = changed(bytes, SERVICE_SOURCE_KIND_OFFSET, static_cast<char>(kind));
      StampedSources read;
      EXPECT_FALSE(read_field(older, read)) << "kind " << int{kind};
      EXPECT_EQ(read_service_urls(as_field(older)).count, 0) << "kind " << int{kind};
    }
  }
}

TEST(SourcesProblemTest, AtMostThreeDifferentSites) {
  const StampedUrl a = date_url("https://broker.example"), b = date_url("https://www.example.com"),
                   c = date_url("https://time.example.org"),
                   a_again = date_url("https://BROKER.example/other"),
                   other_port = date_url("https://broker.example:8443/");
  struct Case {
    StampedSources sources;
    bool refused;
  } cases[] = {
      {{a}, false},
      {{a, b}, false},
      {{a, b, c}, false},
      // Another port of one host is another server.
      {{a, other_port}, false},
      {{a, a}, true},
      {{a, b, a_again}, true},
      {{a, b, c, date_url("https://d.example")}, true},
  };
  for (const Case& k : cases) {
    const char* problem = sources_problem_text(k.sources);
    EXPECT_EQ(problem != nullptr, k.refused) << k.sources.size() << " sources";
  }
}

// set-host --date: https only and written out, the path "/" unless given,
// and a field of its own kind that reads back as a Date source.
TEST(ParseDateUrlTest, HttpsOnlyAndItsOwnKind) {
  struct Case {
    const char* text;
    UrlProblem want;
    const char* shown;  // url_text of what was read
  } cases[] = {
      {"https://www.example.com", UrlProblem::OK, "https://www.example.com/"},
      {"HTTPS://WWW.Example.COM/", UrlProblem::OK, "https://www.example.com/"},
      {"https://broker.example:8443/status", UrlProblem::OK, "https://broker.example:8443/status"},
      {"https://[::1]:8443", UrlProblem::OK, "https://[::1]:8443/"},
      {"http://www.example.com", UrlProblem::DATE_NOT_HTTPS, nullptr},
      {"HTTP://www.example.com/", UrlProblem::DATE_NOT_HTTPS, nullptr},
      {"www.example.com", UrlProblem::DATE_NOT_HTTPS, nullptr},
      {"www.example.com:443", UrlProblem::DATE_NOT_HTTPS, nullptr},
      {"https://user@www.example.com", UrlProblem::CREDENTIALS, nullptr},
      {"https://www.example.com/?q", UrlProblem::QUERY, nullptr},
      {"ftp://www.example.com", UrlProblem::SCHEME, nullptr},
  };
  for (const Case& c : cases) {
    StampedUrl url = default_service_url("kept.example");
    EXPECT_EQ(parse_date_url(c.text, url), c.want) << c.text;
    if (c.want != UrlProblem::OK) {
      EXPECT_EQ(url, default_service_url("kept.example")) << "changed by " << c.text;
      continue;
    }
    EXPECT_TRUE(url.date) << c.text;
    EXPECT_EQ(url_text(url), c.shown) << c.text;
    const std::string bytes = field_bytes(url);
    EXPECT_EQ(static_cast<uint8_t>(bytes[SERVICE_URL_KIND_OFFSET - SERVICE_HOST_MARKER_SIZE]),
              KIND_HTTPS_DATE);
    StampedUrl read;
    ASSERT_TRUE(read_field(bytes, read)) << c.text;
    EXPECT_EQ(read, url) << c.text;
    // The same URL as a body source is another field.
    StampedUrl body;
    ASSERT_EQ(parse_service_url(c.text, body), UrlProblem::OK);
    body.path = url.path;
    EXPECT_NE(field_bytes(body), bytes) << c.text;
  }
  EXPECT_NE(std::string(url_problem_text(UrlProblem::DATE_NOT_HTTPS)).find("e.g."),
            std::string::npos);
}

// set-host --date refuses a query or #fragment with the same https:// URL
// without it, never a plain-HTTP one that --date would refuse again.
TEST(ParseDateUrlTest, RefusalGivesTheUrlWithoutItsQuery) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"https://www.example.com/?q", "set-host --date https://www.example.com/"},
      {"https://Broker.Example:8443/status?x=1&y=2", "set-host --date https://broker.example:8443/status"},
      {"https://www.example.com?q", "set-host --date https://www.example.com/"},
      {"https://www.example.com/t#now", "set-host --date https://www.example.com/t"},
      // Without the query, still refused: that reason is given.
      {"http://www.example.com/?q", "give an https:// URL"},
  };
  for (const auto& c : cases) {
    StampedUrl url;
    const UrlProblem problem = parse_date_url(c.text, url);
    ASSERT_TRUE(problem == UrlProblem::QUERY || problem == UrlProblem::FRAGMENT) << c.text;
    const std::string text = date_url_problem_text(c.text, problem);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.text << ": " << text;
    if (std::string(c.says).find("https://") != std::string::npos)
      EXPECT_EQ(text.find("http://"), std::string::npos) << c.text << ": " << text;
  }
}

// A minimal PE image of `size` bytes: the DOS header, the PE header of a
// DLL, one section whose raw data runs from 0x200 to the end of the file,
// and `fields` fields from `field_at` on (cut off at the end of the file).
constexpr std::size_t FIXTURE_SIZE = 0x1000;

struct Fixture {
  uint16_t machine = 0x014c;
  uint16_t characteristics = 0x2102;
  int fields = 1;
  uint32_t checksum = 0;
  std::size_t size = FIXTURE_SIZE;
  std::size_t field_at = 0x200;
};

std::string fixture_dll(const Fixture& f = {}) {
  std::string image(f.size, '\0');
  auto put16 = [&](std::size_t at, uint16_t v) {
    image[at] = static_cast<char>(v), image[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::size_t at, uint32_t v) { put16(at, v), put16(at + 2, v >> 16); };
  image[0] = 'M', image[1] = 'Z';
  put32(0x3c, 0x80);
  image.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84, f.machine);
  put16(0x86, 1);       // one section
  put16(0x94, 0xe0);    // optional header size (PE32)
  put16(0x96, f.characteristics);
  put32(0x80 + 0x58, f.checksum);
  const std::size_t section = 0x80 + 24 + 0xe0;
  put32(section + 16, static_cast<uint32_t>(f.size - 0x200));  // SizeOfRawData
  put32(section + 20, 0x200);                                  // PointerToRawData
  const std::string field = std::string(SERVICE_HOST_MARKER, SERVICE_HOST_MARKER_SIZE) +
                            field_bytes(default_service_url("a.invalid"));
  for (int i = 0; i < f.fields; ++i)
    image.replace(f.field_at + i * field.size(), field.size(), field);
  image.resize(f.size);
  return image;
}

TEST(InspectImageTest, FindsTheOneFieldOfADllAndRefusesOtherFiles) {
  const std::string dll = fixture_dll();
  constexpr std::size_t WHOLE_FIELD = sizeof(ServiceUrlField);
  struct Case {
    const char* what;
    std::string image;
    ImageStatus want;
  } cases[] = {
      {"a DLL with one field", dll, ImageStatus::OK},
      {"x64", fixture_dll({.machine = 0x8664}), ImageStatus::OK},
      {"empty", "", ImageStatus::NOT_A_DLL},
      {"text", "not a DLL at all", ImageStatus::NOT_A_DLL},
      {"a program, not a DLL", fixture_dll({.characteristics = 0x0102}), ImageStatus::NOT_A_DLL},
      {"an ARM DLL", fixture_dll({.machine = 0xaa64}), ImageStatus::NOT_A_DLL},
      {"no field", fixture_dll({.fields = 0}), ImageStatus::NO_FIELD},
      {"two fields", fixture_dll({.fields = 2}), ImageStatus::SEVERAL_FIELDS},
      {"cut in the section", dll.substr(0, 0x300), ImageStatus::TRUNCATED},
      {"cut in the headers", dll.substr(0, 0x100), ImageStatus::TRUNCATED},
      {"cut in the PE header", dll.substr(0, 0x90), ImageStatus::NOT_A_DLL},
      // The sections are whole; only the field runs past the file's end.
      {"the field ending at the file's end", fixture_dll({.field_at = FIXTURE_SIZE - WHOLE_FIELD}),
       ImageStatus::OK},
      {"the field one byte past the file's end",
       fixture_dll({.field_at = FIXTURE_SIZE - WHOLE_FIELD + 1}), ImageStatus::TRUNCATED},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect_image(c.image).status, c.want) << c.what;
  // A field of another layout, or damaged, is no URL to show or to replace.
  std::string unterminated = dll;
  const std::size_t field = inspect_image(dll).field;
  unterminated.replace(field, SERVICE_HOST_CAPACITY, std::string(SERVICE_HOST_CAPACITY, 'a'));
  EXPECT_EQ(inspect_image(unterminated).status, ImageStatus::BAD_FIELD);
  EXPECT_EQ(inspect_image(dll).url, default_service_url("a.invalid"));
}

uint32_t stored_checksum(const std::string& image) {
  return static_cast<uint8_t>(image[0xd8]) | static_cast<uint8_t>(image[0xd9]) << 8 |
         static_cast<uint8_t>(image[0xda]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(image[0xdb])) << 24;
}

// The PE checksum as the image format describes it, written apart from the
// stamper's: a ones' complement sum of the file's 16-bit words, the
// checksum's own 4 bytes (at 0xd8 in the fixture) left out, its carries
// folded in once at the end, plus the file's length.
uint32_t independent_checksum(const std::string& image) {
  std::string words = image;
  words.replace(0xd8, 4, 4, '\0');
  if (words.size() % 2) words += '\0';
  uint64_t sum = 0;
  for (std::size_t i = 0; i < words.size(); i += 2)
    sum += static_cast<uint8_t>(words[i]) | static_cast<uint8_t>(words[i + 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum + image.size());
}

TEST(StampUrlTest, SameUrlSameBytesAndTheOriginalComesBack) {
  StampedUrl longest, other;
  ASSERT_EQ(parse_service_url("https://" + LONGEST + ":65535/" + std::string(254, 'p'), longest),
            UrlProblem::OK);
  ASSERT_EQ(parse_service_url("http://[::1]:8080/t.php", other), UrlProblem::OK);
  for (uint32_t checksum : {0u, 1u}) {
    std::string original = fixture_dll({.checksum = checksum});
    const StampedUrl shipped = inspect_image(original).url;
    if (checksum) stamp_url(original, inspect_image(original).field, shipped);
    const std::size_t field = inspect_image(original).field;
    std::string image = original;
    stamp_url(image, field, longest);
    EXPECT_EQ(inspect_image(image).url, longest);
    stamp_url(image, field, other);
    const ImageInfo info = inspect_image(image);
    EXPECT_EQ(info.status, ImageStatus::OK);
    EXPECT_EQ(info.url, other);
    EXPECT_EQ(image.size(), original.size());
    std::string again = image;
    stamp_url(again, field, other);
    EXPECT_EQ(again, image);
    // The checksum, when there is one, is that of the stamped bytes, by a
    // computation of this test's own.
    EXPECT_EQ(stored_checksum(image), checksum ? independent_checksum(image) : 0u);
    stamp_url(image, field, shipped);
    EXPECT_EQ(image, original) << "checksum " << checksum;
  }
}

}  // namespace
}  // namespace kestrune::probe
