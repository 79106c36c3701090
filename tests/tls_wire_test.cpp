// The bytes of the doctor's own looks, natively: the ClientHellos it
// builds, the server answers it reads (recorded from openssl s_server
// answering these very hellos, which is how the hellos were seen to be
// taken), and the CONNECT and a proxy's answer to it.
#include "probe/doctor/tls_wire.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::probe {
namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

size_t get(std::string_view s, size_t at, int bytes) {
  size_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string bytes(size_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  return out;
}

std::string record(char type, std::string_view body) {
  return std::string(1, type) + "\x03\x03" + bytes(body.size(), 2) + std::string(body);
}

std::string message(char type, std::string_view body) {
  return std::string(1, type) + bytes(body.size(), 3) + std::string(body);
}

// Handshake bytes in records of at most `size` bytes each.
std::string in_records(std::string_view handshakes, size_t size) {
  std::string out;
  for (size_t at = 0; at < handshakes.size(); at += size)
    out += record('\x16', handshakes.substr(at, size));
  return out;
}

// The same handshake bytes as `wire`'s, in records of at most `size` bytes.
std::string rerecorded(std::string_view wire, size_t size) {
  std::string handshakes;
  for (size_t at = 0; at + 5 <= wire.size(); at += 5 + get(wire, at + 3, 2))
    handshakes += wire.substr(at + 5, get(wire, at + 3, 2));
  return in_records(handshakes, size);
}

// A TLS 1.2 server's first flight (openssl s_server -tls1_2 with a P-256
// leaf for localhost and the CA that signed it, "Wire Test CA", sent with
// -cert_chain), answering client_hello("localhost", TLS_1_2): ServerHello,
// Certificate (leaf 393 bytes, CA 392), ServerKeyExchange, ServerHelloDone,
// each in a record of its own.
constexpr const char* TLS12_FLIGHT =
    "160303005d020000590303d09cb021f52460b9d6e7baf75f6431d70207bf9de1b4cb5a3f26302c8779e31520"
    "691636131e2fc14b4de3fcf162b72ef288d954f75bbee111efd362721aa249ebc02b000011ff01000100000b"
    "00040300010200170000160303031e0b00031a000317000189308201853082012ba00302010202140c5b3c45"
    "3846d820d7ab959a6b912c9c4070e2da300a06082a8648ce3d04030230173115301306035504030c0c576972"
    "652054657374204341301e170d3236313231343032353530395a170d3336313231313032353530395a301431"
    "12301006035504030c096c6f63616c686f73743059301306072a8648ce3d020106082a8648ce3d0301070342"
    "000408e92fd9b9c010b96810832fb103cbfe3418e4d82d99cb49b0136ea5c633988ae6491c1a7e2428e9f1b6"
    "5d78df55132feb4b76c8196933f3376f34436e93ff99a358305630140603551d11040d300b82096c6f63616c"
    "686f7374301d0603551d0e0416041404b40dd4af4b864c624b8cd215990a8e65df54ce301f0603551d230418"
    "3016801438a1a8a1a49e4b7ba5f12673417fc495f608ce35300a06082a8648ce3d0403020348003045022100"
    "86652e0784d21c3346257470b2421974625ea423e1ece28d44f978b35cd5f166022078473ba6c72982b64945"
    "40b172d430dc3fd2e67aa5d36b56b4d9a661f0ff7a2f0001883082018430820129a003020102021410d59e38"
    "7d1329b827acd607194f69af715d6637300a06082a8648ce3d04030230173115301306035504030c0c576972"
    "652054657374204341301e170d3236313231343032353530395a170d3336313231313032353530395a301731"
    "15301306035504030c0c5769726520546573742043413059301306072a8648ce3d020106082a8648ce3d0301"
    "07034200041c14468e957e3bf017cf413f88e80645060ed04a81b5031d04ca841c1ef2d9349ce854b97c80d7"
    "2f694b970039cffc575e1ee2f01d9de04e5b5e09fbd3bccac1a3533051301d0603551d0e0416041438a1a8a1"
    "a49e4b7ba5f12673417fc495f608ce35301f0603551d2304183016801438a1a8a1a49e4b7ba5f12673417fc4"
    "95f608ce35300f0603551d130101ff040530030101ff300a06082a8648ce3d0403020349003046022100a799"
    "7d3ec33b1409074339576bbac2e33218e1da45195d1383818dac4ef35ee402210099a12e80f47d1c8747af4b"
    "023779a2338b62882e0c3ee455cbe8b06d267ec56816030300730c00006f03001d20d9f7b3f59e93dc9195b4"
    "0fde710f86db084b37c8f861932410f39d78d6bc8376040300473045022057f3eb8a51bcf2e2df109bd086c9"
    "d6b8b90358d958793ce374c84acf385631b4022100ba523f7388ef30bba756c4b0a37e9c3e3bcfdb9839b43b"
    "1c39b551a5ec4cc62016030300040e000000";
// The start of a TLS 1.3 server's answer (openssl s_server, 1.2 and 1.3
// allowed) to client_hello("localhost", TLS_1_3): ServerHello with
// supported_versions 1.3, a ChangeCipherSpec, then the first encrypted
// record.
constexpr const char* TLS13_HELLO =
    "160303005a02000056030355910038545bf84f4598fa702131aa0cd2450c114496c1dbf17446d4806827ab00"
    "130100002e002b0002030400330024001d0020313e3a2ae14b57550e386e3fc05b9e713c874ac956c791be7b"
    "f2b35c1c46852e140303000101170303001743e419339441686dc7b30b14289f9735f4c104eae83a62";

constexpr uint16_t TLS12 = 0x0303, TLS13 = 0x0304;

// A recorded TLS 1.2 flight gives the server's certificates, its own first;
// so does the same flight cut into small records, which splits every
// message across them. Every shorter prefix asks for more.
TEST(TlsWireTest, ReadsTheCertificatesOfARecordedFlight) {
  const std::string recorded = from_hex(TLS12_FLIGHT);
  for (const std::string& wire : {recorded, rerecorded(recorded, 7)}) {
    ServerFlight f;
    ASSERT_EQ(read_server_flight(wire, FlightWanted::CERTIFICATES, f), FlightEnd::CERTIFICATES);
    EXPECT_EQ(f.version, TLS12);
    ASSERT_EQ(f.certificates.size(), 2u);
    EXPECT_EQ(f.certificates[0].size(), 393u);
    EXPECT_NE(f.certificates[0].find("localhost"), std::string::npos);
    EXPECT_EQ(f.certificates[1].size(), 392u);
    EXPECT_NE(f.certificates[1].find("Wire Test CA"), std::string::npos);
    EXPECT_EQ(certificates_problem(f), "");
    // The Certificate message is whole only once the last of its bytes came.
    size_t whole = 0;
    for (size_t n = 0; n <= wire.size(); ++n) {
      ServerFlight part;
      if (read_server_flight(std::string_view(wire).substr(0, n), FlightWanted::CERTIFICATES,
                             part) != FlightEnd::MORE) {
        whole = n;
        break;
      }
    }
    EXPECT_GT(whole, 98u + 5u + 4u + 3u + 393u + 3u + 392u);
    ServerFlight rest;
    EXPECT_EQ(read_server_flight(std::string_view(wire).substr(0, whole), FlightWanted::CERTIFICATES,
                                 rest),
              FlightEnd::CERTIFICATES);
  }
}

// The version each recorded answer chose, and what it means for each look:
// the offers' look takes the ServerHello's word (supported_versions over
// its own field), the certificates' look cannot read a TLS 1.3 flight. An
// alert is the refusal of a version: both recorded servers send
// protocol_version (70), whether TLS 1.3 alone was refused by a server of
// 1.2 alone or the other way round.
TEST(TlsWireTest, ReadsTheVersionOrAlertOfRecordedAnswers) {
  const struct {
    const char* what;
    std::string wire;
    FlightWanted wanted;
    FlightEnd end;
    uint16_t version;
    int alert;
    const char* problem;  // certificates_problem(), a part of it
  } cases[] = {
      {"TLS 1.2 taken", from_hex(TLS12_FLIGHT), FlightWanted::SERVER_HELLO,
       FlightEnd::SERVER_HELLO, TLS12, -1, "did not answer in TLS 1.2"},
      {"TLS 1.3 taken", from_hex(TLS13_HELLO), FlightWanted::SERVER_HELLO,
       FlightEnd::SERVER_HELLO, TLS13, -1, "did not answer in TLS 1.2"},
      {"TLS 1.3 hides the certificates", from_hex(TLS13_HELLO), FlightWanted::CERTIFICATES,
       FlightEnd::SERVER_HELLO, TLS13, -1, "did not answer in TLS 1.2"},
      {"TLS 1.2 refused by a server of 1.3 alone", from_hex("15030300020246"),
       FlightWanted::SERVER_HELLO, FlightEnd::ALERT, 0, 70, "TLS alert 70"},
      {"TLS 1.3 refused by a server of 1.2 alone", from_hex("15030300020246"),
       FlightWanted::CERTIFICATES, FlightEnd::ALERT, 0, 70, "TLS alert 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFlight f;
    EXPECT_EQ(read_server_flight(c.wire, c.wanted, f), c.end);
    EXPECT_EQ(f.end, c.end);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.alert, c.alert);
    EXPECT_TRUE(f.certificates.empty());
    EXPECT_NE(certificates_problem(f).find(c.problem), std::string::npos) << certificates_problem(f);
  }
}

// The certificates' look reads the server's first flight as it comes: the
// certificates of a Certificate message, across records, or why none came.
TEST(TlsWireTest, ReadsTheServersFirstFlight) {
  const std::string hello = message('\x02', "\x03\x03" + std::string(34, '\0'));
  const std::string old_hello = message('\x02', "\x03\x01" + std::string(34, '\0'));
  const std::string leaf = "leaf-der", issuer = "issuer-der-bytes";
  const std::string list = bytes(leaf.size(), 3) + leaf + bytes(issuer.size(), 3) + issuer;
  const std::string certificates = message('\x0B', bytes(list.size(), 3) + list);
  const std::string flight = hello + certificates + message('\x0E', "");
  const std::string cut_list = bytes(leaf.size() + 9, 3) + leaf;
  const struct {
    const char* what;
    std::string wire;
    bool settled;
    const char* error;  // a part of it; "" when the certificates are read
  } cases[] = {
      {"one record", record('\x16', flight), true, ""},
      {"split across records", record('\x16', flight.substr(0, 20)) +
                                   record('\x16', flight.substr(20)), true, ""},
      {"a record not yet whole", record('\x16', flight).substr(0, 60), false, ""},
      {"an alert", record('\x15', "\x02\x46"), true, "TLS alert 70"},
      {"TLS 1.0", record('\x16', old_hello), true, "did not answer in TLS 1.2"},
      {"no certificate", record('\x16', hello + message('\x0E', "")), true, "no certificate"},
      {"no TLS at all", "HTTP/1.1 400 Bad Request\r\n", true, "no TLS handshake"},
      {"an empty certificate list", record('\x16', hello + message('\x0B', bytes(0, 3))), true,
       "empty certificate list"},
      {"a certificate longer than its list",
       record('\x16', hello + message('\x0B', bytes(cut_list.size(), 3) + cut_list)), true,
       "Certificate message is malformed"},
      {"a ServerHello cut before its session id",
       record('\x16', message('\x02', "\x03\x03" + std::string(20, '\0'))), true,
       "ServerHello is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFlight f;
    EXPECT_EQ(read_server_flight(c.wire, FlightWanted::CERTIFICATES, f) != FlightEnd::MORE,
              c.settled);
    if (!c.settled) continue;
    const std::string problem = certificates_problem(f);
    if (*c.error) {
      EXPECT_NE(problem.find(c.error), std::string::npos) << problem;
      EXPECT_TRUE(f.certificates.empty());
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(f.certificates, (std::vector<std::string>{leaf, issuer}));
    }
  }
  // More than any server's first flight, still not whole, is given up: a
  // Certificate message of 1 MiB announced, 270,000 bytes of it sent.
  const std::string huge = hello + "\x0B" + bytes(1 << 20, 3) + std::string(270'000, 'x');
  ServerFlight f;
  EXPECT_EQ(read_server_flight(in_records(huge, 16384), FlightWanted::CERTIFICATES, f),
            FlightEnd::TOO_LONG);
  EXPECT_EQ(read_server_flight(in_records(huge.substr(0, 200'000), 16384),
                               FlightWanted::CERTIFICATES, f),
            FlightEnd::MORE);
}

// A hello's parts, read back as a server reads them.
struct HelloParts {
  bool well_formed = false;
  std::string suites;
  std::string server_name;                  // SNI's one name; empty without SNI
  std::string supported_versions;           // the extension's data; empty without it
  std::string key_share;                    // the extension's data; empty without it
  std::vector<size_t> extension_types;
};

HelloParts read_hello(std::string_view r) {
  HelloParts p;
  if (r.size() < 9 || r.substr(0, 3) != std::string_view("\x16\x03\x01", 3) ||
      get(r, 3, 2) != r.size() - 5 || r[5] != 1 || get(r, 6, 3) != r.size() - 9)
    return p;
  const std::string_view h = r.substr(9);
  if (get(h, 0, 2) != TLS12 || h[34] != 0) return p;
  size_t at = 35;
  p.suites = std::string(h.substr(at + 2, get(h, at, 2)));
  at += 2 + p.suites.size();
  if (h.substr(at, 2) != std::string_view("\x01\x00", 2)) return p;
  at += 2;
  if (get(h, at, 2) != h.size() - at - 2) return p;
  for (at += 2; at + 4 <= h.size();) {
    const size_t type = get(h, at, 2), size = get(h, at + 2, 2);
    if (at + 4 + size > h.size()) return p;
    const std::string_view data = h.substr(at + 4, size);
    p.extension_types.push_back(type);
    if (type == 0x0000) {
      if (get(data, 0, 2) != size - 2 || data[2] != 0 || get(data, 3, 2) != size - 5) return p;
      p.server_name = std::string(data.substr(5));
    }
    if (type == 0x002B) p.supported_versions = std::string(data);
    if (type == 0x0033) p.key_share = std::string(data);
    at += 4 + size;
  }
  p.well_formed = at == h.size();
  return p;
}

// Each hello offers one version alone, names a host and never an address,
// and holds together as a server reads it.
TEST(TlsWireTest, BuildsAHelloOfOneVersion) {
  const struct {
    const char* host;
    TlsVersion version;
    const char* server_name;
  } cases[] = {
      {"time.example.test", TlsVersion::TLS_1_2, "time.example.test"},
      {"time.example.test", TlsVersion::TLS_1_3, "time.example.test"},
      {"localhost", TlsVersion::TLS_1_2, "localhost"},
      {"127.0.0.1", TlsVersion::TLS_1_2, ""},
      {"127.0.0.1", TlsVersion::TLS_1_3, ""},
      {"[::1]", TlsVersion::TLS_1_3, ""},
      {"::1", TlsVersion::TLS_1_2, ""},
  };
  for (const auto& c : cases) {
    const bool tls13 = c.version == TlsVersion::TLS_1_3;
    SCOPED_TRACE(std::string(c.host) + (tls13 ? " TLS 1.3" : " TLS 1.2"));
    const std::string hello = client_hello(c.host, c.version);
    const HelloParts p = read_hello(hello);
    ASSERT_TRUE(p.well_formed);
    EXPECT_EQ(p.server_name, c.server_name);
    if (!*c.server_name) {
      EXPECT_EQ(hello.find(c.host), std::string::npos);
    }
    // TLS 1.3 alone: its suites only, 1.3 alone in supported_versions, an
    // X25519 share of 32 bytes. TLS 1.2 alone: none of these.
    EXPECT_EQ(p.suites == std::string("\x13\x01\x13\x02\x13\x03", 6), tls13);
    EXPECT_EQ(p.supported_versions, tls13 ? std::string("\x02\x03\x04", 3) : "");
    EXPECT_EQ(p.key_share.size(), tls13 ? 2u + 2u + 2u + 32u : 0u);
    if (tls13) {
      EXPECT_EQ(p.key_share.substr(0, 6), std::string("\x00\x24\x00\x1D\x00\x20", 6));
    }
    // TLS 1.2 asks for secure renegotiation, as servers want.
    EXPECT_EQ(p.suites.find(std::string("\x00\xFF", 2)) != std::string::npos, !tls13);
  }
  // A fresh random each time.
  EXPECT_NE(client_hello("localhost", TlsVersion::TLS_1_2),
            client_hello("localhost", TlsVersion::TLS_1_2));
}

TEST(TlsWireTest, NamesAnAddress) {
  const struct {
    const char* host;
    bool address;
  } cases[] = {
      {"127.0.0.1", true},  {"[::1]", true},       {"::1", true},
      {"fe80::1", true},    {"localhost", false},  {"time.example.test", false},
      {"1.example", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_an_address(c.host), c.address) << c.host;
}

// The CONNECT names the service as WinHTTP does, an IPv6 host in brackets.
TEST(TlsWireTest, AsksForATunnel) {
  StampedUrl url;
  url.host = "[::1]";
  url.port = 8443;
  EXPECT_EQ(tunnel_target(url), "[::1]:8443");
  EXPECT_EQ(connect_request(tunnel_target(url)),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Connection: keep-alive\r\n\r\n");
}

// A proxy's answer to CONNECT, as real proxies send it: each status read as
// sent (a login wanted is not a refusal), and a head that is no answer at
// all named as such.
TEST(TunnelTest, ReadsTheProxysHead) {
  struct Head {
    const char* bytes;
    int status;
    const char* server;
    bool readable;
  };
  const Head heads[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "", true},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nServer: squid/5.7\r\n"
       "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n",
       407, "squid/5.7", true},
      {"HTTP/1.1 403 Forbidden\r\nserver:   squid/5.7\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n\r\n",
       403, "squid/5.7", true},
      {"HTTP/1.0 502 Bad Gateway\r\nServer: tinyproxy/1.11.1\r\n\r\n", 502, "tinyproxy/1.11.1",
       true},
      {"\x16\x03\x01\x00\x05hello\r\n\r\n", 0, "", false},
      {"HTTP/1.1 20 Short\r\n\r\n", 0, "", false},
  };
  for (const Head& h : heads) {
    SCOPED_TRACE(h.bytes);
    TunnelLook t;
    read_proxy_head(h.bytes, t);
    EXPECT_EQ(t.failed_step == nullptr, h.readable);
    if (!h.readable) continue;
    EXPECT_EQ(t.status, h.status);
    EXPECT_EQ(t.server, h.server);
    EXPECT_EQ(tunnel_open(t), h.status == 200);
  }
}


}  // namespace
}  // namespace kestrune::probe
