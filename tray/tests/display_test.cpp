/*
 * Fixes the exact texts and limits of the display functions: links, labels, device lines, ages,
 * session counts and DNS checks. Larger sets of cases are tables run through one loop, with the
 * input printed on failure to identify the row. The current time is a constant handed to the
 * functions, so results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <limits>

#include "dorv/tray/display.hpp"

using namespace dorv_cli::display;

namespace {
// Spelled out here instead of taken from kLabelSeparator, so a change to that constant makes the
// label tests fail. The device and session texts use a dot with single spaces instead.
const std::string kSep = "  \u00b7  ";
}

TEST(ServiceEndpoint, ByKind) {
  struct Case {
    std::string kind;
    uint16_t port;
    std::optional<std::string> open;
    std::string copy;
  } cases[] = {
      {"ssh", 2222, "ssh://db.dorv.lan:2222", "ssh db.dorv.lan -p 2222"},
      {"https", 443, "https://db.dorv.lan:443/", "https://db.dorv.lan:443/"},
      {"http", 8080, "http://db.dorv.lan:8080/", "http://db.dorv.lan:8080/"},
      {"vnc", 5900, "vnc://db.dorv.lan:5900", "db.dorv.lan:5900"},
      {"rdp", 3389, "rdp://full%20address=s:db.dorv.lan:3389", "db.dorv.lan:3389"},
      {"postgres", 5432, "postgresql://db.dorv.lan:5432/", "postgresql://db.dorv.lan:5432/"},
      {"redis", 6379, std::nullopt, "db.dorv.lan:6379"},
      {"SSH", 22, std::nullopt, "db.dorv.lan:22"},  // kinds compare case-sensitively
      {"udp", 53, std::nullopt, "db.dorv.lan:53"},
  };
  for (const auto& c : cases) {
    ServiceEndpoint e = service_endpoint(c.kind, "db.dorv.lan", c.port);
    EXPECT_EQ(e.open, c.open) << c.kind;
    EXPECT_EQ(e.copy, c.copy) << c.kind;
  }
}

TEST(OpenLabel, BaseAndSeparator) {
  // Counts bytes: two spaces, two bytes of UTF-8 for the dot, and two more spaces.
  EXPECT_EQ(kLabelSeparator.size(), 6u);
  EXPECT_EQ(open_label("ssh", "ssh", 22), "SSH in Terminal" + kSep + "22");
  EXPECT_EQ(open_label("http", "grafana", 3000), "Open in browser" + kSep + "grafana 3000");
  EXPECT_EQ(open_label("https", "https", 443), "Open in browser" + kSep + "443");
  EXPECT_EQ(open_label("vnc", "screen", 5901), "Open VNC" + kSep + "screen 5901");
  EXPECT_EQ(open_label("rdp", "rdp", 3389), "Open Remote Desktop" + kSep + "3389");
  EXPECT_EQ(open_label("postgres", "db", 5432), "Open in Postgres client" + kSep + "db 5432");
  // A kind without a label of its own uses the service name in the first part, so a name that
  // differs from the kind appears twice.
  EXPECT_EQ(open_label("redis", "cache", 6379), "Open cache" + kSep + "cache 6379");
}

TEST(DeviceDetail, Parts) {
  const int64_t now = 1'700'000'000'000;
  // 330,000 ms are five and a half minutes, and the division drops the half.
  EXPECT_EQ(device_detail("linux", std::nullopt, false, now - 330'000, now), "Linux \u00b7 seen 5m ago");
  EXPECT_EQ(device_detail("windows", "1.4.2", true, std::nullopt, now), "Windows \u00b7 agent 1.4.2");
  // Nothing to say gives no value, as opposed to an empty string.
  EXPECT_EQ(device_detail(std::nullopt, std::nullopt, true, std::nullopt, now), std::nullopt);
  // The agent version is passed in but left out, because the device is offline. The unknown
  // platform name appears as given.
  EXPECT_EQ(device_detail("freebsd", "1.0", false, std::nullopt, now), "freebsd \u00b7 never connected");
  EXPECT_EQ(device_detail("macos", std::nullopt, true, std::nullopt, now), "macOS");
  EXPECT_EQ(device_detail("Linux", std::nullopt, true, std::nullopt, now), "Linux");  // unchanged, not mapped
  EXPECT_EQ(device_detail(std::nullopt, std::nullopt, false, now, now), "seen just now");
}

TEST(RelativeTime, Boundaries) {
  // Most rows come in pairs, the last millisecond of one unit and the first of the next. The row
  // before one year still reads 12 months, as a month counts 30 days, and a negative value stands
  // for a time ahead of now.
  struct Case {
    int64_t elapsed;
    const char* text;
  } cases[] = {
      {59'999, "just now"},     {60'000, "1m ago"},          {3'599'999, "59m ago"},
      {3'600'000, "1h ago"},    {86'399'999, "23h ago"},     {86'400'000, "1d ago"},
      {2'591'999'999, "29d ago"}, {2'592'000'000, "1mo ago"}, {31'535'999'999, "12mo ago"},
      {31'536'000'000, "1y ago"}, {-5'000, "just now"},      {0, "just now"},
  };
  const int64_t now = 1'700'000'000'000;
  for (const auto& c : cases) EXPECT_EQ(relative_time(now - c.elapsed, now), c.text) << c.elapsed;
}

TEST(RelativeTime, ExtremeRelayTimesSaturate) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // The true difference is above the int64 maximum, so the age stops at kMax and the expected
  // years are worked out from that.
  EXPECT_EQ(relative_time(kMin, 1'700'000'000'000), std::to_string(kMax / 31'536'000'000) + "y ago");
  // Here the difference falls below the minimum instead; the age stays negative and reads as a
  // time in the future.
  EXPECT_EQ(relative_time(kMax, -1'000), "just now");
  EXPECT_EQ(relative_time(kMax, kMin), "just now");
}

TEST(SessionSummary, Counts) {
  // With no sessions the count is left out, and only one session takes the singular.
  EXPECT_EQ(session_summary(0, "dorv.lan"), "*.dorv.lan");
  EXPECT_EQ(session_summary(1, "dorv.lan"), "1 session \u00b7 *.dorv.lan");
  EXPECT_EQ(session_summary(7, "x.test"), "7 sessions \u00b7 *.x.test");
}

TEST(DnsNames, LabelsAndNames) {
  // The long label has 63 characters, the most DNS allows; the one in the refused list below has
  // 64.
  for (std::string_view ok : std::initializer_list<std::string_view>{"a", "db-1", "A9", std::string_view("abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij123")})
    EXPECT_TRUE(is_dns_label(ok)) << ok;
  // A dot is refused in a label though it is fine in a name, and the last letter of the accented
  // word is two non-ASCII bytes.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "-a", "a-", "a.b", "a b", "a;rm", "a/b", "a:1", "a%20", "caf\xc3\xa9",
                               std::string_view("abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234")})
    EXPECT_FALSE(is_dns_label(bad)) << bad;
  EXPECT_TRUE(is_dns_name("dorv.lan"));
  EXPECT_TRUE(is_dns_name("lan"));
  // Apart from the empty text, each of these has a piece that is no label: an empty one beside a
  // dot, or one holding a slash or a space.
  for (std::string_view bad : {"", ".lan", "dorv.", "a..b", "dorv.lan/x", "a b.lan"}) EXPECT_FALSE(is_dns_name(bad)) << bad;
}
