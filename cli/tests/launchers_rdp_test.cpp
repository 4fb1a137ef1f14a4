// The RDP connection file: names, line replacement, the encodings it is read in, and the file and
// template as a run writes them on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/rdp_file.hpp"

using namespace dorv::main;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

struct ConfigDir {
  fs::path dir;
  ConfigDir() {
    dir = fs::temp_directory_path() / ("dorv-rdp-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~ConfigDir() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  fs::path config() const { return dir / "config.json"; }
};

}  // namespace

TEST(RdpFile, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"winvm", "winvm.rdp"}, {"my.pc", "my_pc.rdp"},   {"com3", "_com3.rdp"}, {"com0", "com0.rdp"},
      {"LPT10", "LPT10.rdp"}, {"aux", "_aux.rdp"},      {"Nul", "_Nul.rdp"},   {"a_b c", "a_b_c.rdp"},
      {"büro", "b_ro.rdp"},   {"dev-1", "dev-1.rdp"},   {"con.x", "con_x.rdp"}, {"../x", "___x.rdp"},
  };
  for (auto [device, name] : cases) EXPECT_EQ(rdp_file_name(device), name) << device;
}

TEST(RdpFile, ReplaceOrAppendLine) {
  V lines = {"a:i:1", "   full address:s:old", "full address:s:second"};
  replace_or_append_line(lines, "full address:", "full address:s:new");
  EXPECT_EQ(lines, (V{"a:i:1", "full address:s:new", "full address:s:second"}));
  replace_or_append_line(lines, "username:", "username:s:u");
  EXPECT_EQ(lines.back(), "username:s:u");
  EXPECT_EQ(lines.size(), 4u);
}

TEST(RdpFile, Encodings) {
  EXPECT_EQ(*decode_rdp_text("plain:i:1\n"), "plain:i:1\n");
  EXPECT_EQ(*decode_rdp_text("\xEF\xBB\xBFwith mark"), "with mark");
  EXPECT_EQ(*decode_rdp_text(utf16le("le:s:x\r\n", true)), "le:s:x\r\n");
  EXPECT_EQ(*decode_rdp_text(std::string("\xFE\xFF\0b\0e", 6)), "be");
  // U+00E9 and U+1F600 (a surrogate pair) in both byte orders.
  EXPECT_EQ(*decode_utf16_units(std::string("\xE9\x00\x3D\xD8\x00\xDE", 6), ByteOrder::little), "é\xF0\x9F\x98\x80");
  EXPECT_EQ(*decode_utf16_units(std::string("\x00\xE9\xD8\x3D\xDE\x00", 6), ByteOrder::big), "é\xF0\x9F\x98\x80");
  // Refused: odd length, lone surrogates, invalid or overlong UTF-8.
  EXPECT_FALSE(decode_utf16_units(std::string("a\0b", 3), ByteOrder::little));
  EXPECT_FALSE(decode_utf16_units(std::string("\x3D\xD8", 2), ByteOrder::little));
  EXPECT_FALSE(decode_utf16_units(std::string("\x00\xDE\x41\x00", 4), ByteOrder::little));
  EXPECT_FALSE(decode_utf16_units(std::string("\x3D\xD8\x41\x00", 4), ByteOrder::little));
  EXPECT_FALSE(decode_rdp_text("bad \xFF byte"));
  EXPECT_FALSE(decode_rdp_text("overlong \xC0\xAF"));
  EXPECT_FALSE(decode_rdp_text("cut \xE2\x82"));
  EXPECT_FALSE(decode_rdp_text("surrogate \xED\xA0\x80"));
  EXPECT_EQ(split_rdp_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
}

TEST(RdpFile, FirstRunThenLaterRuns) {
  ConfigDir d;
  auto files = write_rdp_file(d.config(), "winvm", std::string("admin"), 13389);
  ASSERT_TRUE(files.ok()) << files.error().report();
  EXPECT_EQ(files->file, d.dir / "tunnels" / "winvm.rdp");
  EXPECT_EQ(files->template_file, d.dir / "templates" / "template.rdp");
  const std::string tmpl = slurp(files->template_file);
  EXPECT_EQ(tmpl, kDefaultRdpTemplate);
  EXPECT_EQ(tmpl.size(), 151u);
  EXPECT_EQ(slurp(files->file), tmpl + "full address:s:127.0.0.1:13389\nusername:s:admin\n");

  // Another port changes only the address; another user keeps the first user's line.
  ASSERT_TRUE(write_rdp_file(d.config(), "winvm", std::string("bob"), 40000).ok());
  EXPECT_EQ(slurp(files->file), tmpl + "full address:s:127.0.0.1:40000\nusername:s:admin\n");

  // A file an RDP client saved as UTF-16 with a mark and CRLF is rewritten as UTF-8 with LF.
  spit(files->file, utf16le("screen mode id:i:1\r\nfull address:s:old:1\r\nusername:s:me\r\n\r\n", true));
  ASSERT_TRUE(write_rdp_file(d.config(), "winvm", std::nullopt, 2).ok());
  EXPECT_EQ(slurp(files->file), "screen mode id:i:1\nfull address:s:127.0.0.1:2\nusername:s:me\n");

  // An undecodable file is rebuilt from the template.
  spit(files->file, "\xFF\xFE\x41");
  ASSERT_TRUE(write_rdp_file(d.config(), "winvm", std::nullopt, 3).ok());
  EXPECT_EQ(slurp(files->file), tmpl + "full address:s:127.0.0.1:3\n");
}

TEST(RdpFile, UserTemplates) {
  ConfigDir d;
  // No "full address" line: appended; an indented one: replaced; trailing empty lines dropped.
  spit(d.dir / "templates" / "template.rdp", "a:i:1\nusername:s:tmpl\n\n\n");
  ASSERT_TRUE(write_rdp_file(d.config(), "one", std::string("u"), 5).ok());
  EXPECT_EQ(slurp(d.dir / "tunnels" / "one.rdp"), "a:i:1\nusername:s:u\nfull address:s:127.0.0.1:5\n");
  spit(d.dir / "templates" / "template.rdp", "  full address:s:x\r\nb:i:2\r\n");
  ASSERT_TRUE(write_rdp_file(d.config(), "two", std::nullopt, 6).ok());
  EXPECT_EQ(slurp(d.dir / "tunnels" / "two.rdp"), "full address:s:127.0.0.1:6\nb:i:2\n");
  // A template that cannot be read gives a file with only the program's lines.
  fs::remove(d.dir / "templates" / "template.rdp");
  fs::create_directories(d.dir / "templates" / "template.rdp");  // a folder: exists, not readable as a file
  ASSERT_TRUE(write_rdp_file(d.config(), "three", std::string("u"), 7).ok());
  EXPECT_EQ(slurp(d.dir / "tunnels" / "three.rdp"), "full address:s:127.0.0.1:7\nusername:s:u\n");
}

TEST(RdpFile, FolderAndWriteFailuresNameThePath) {
  ConfigDir d;
  spit(d.dir / "tunnels", "a file where the folder should be");
  auto r = write_rdp_file(d.config(), "x", std::nullopt, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating " + (d.dir / "tunnels").string());

  fs::remove(d.dir / "tunnels");
  fs::create_directories(d.dir / "tunnels" / "x.rdp");  // cannot be written over
  r = write_rdp_file(d.config(), "x", std::nullopt, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "writing " + (d.dir / "tunnels" / "x.rdp").string());
}
