/*
 * Checks the tray's settings as text and as a file. The text tests pin the exact output and which
 * inputs the parser takes; it answers nullopt for a bad text, and loading turns that, like a
 * missing file, into defaults. The file tests work in a temporary folder and pass the path of
 * config.json, from which the code derives tray.json beside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dorv/tray/settings.hpp"

namespace fs = std::filesystem;
using namespace dorv_tray::app;

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder; the
    // removal that follows clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("dorv-tray-settings-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // test loads it. Binary mode keeps the bytes as given.
  void write(const std::string& text) { std::ofstream(dir_ / "tray.json", std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(dir_ / "tray.json", std::ios::binary);
    // Reads raw characters, so whitespace and a missing final newline show up in comparisons.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_, config_;
};

}  // namespace

TEST(TraySettings, PathIsBesideConfig) {
  EXPECT_EQ(settings_path("/home/a/.config/dorv/config.json"), fs::path("/home/a/.config/dorv/tray.json"));
  EXPECT_EQ(settings_path("config.json"), fs::path("tray.json"));
}

TEST(TraySettings, DefaultTextExactly) {
  EXPECT_EQ(settings_to_text(Settings{}),
            "{\n  \"idle_off\": \"never\",\n  \"ipv6\": false,\n  \"wanted_up\": false,\n"
            "  \"pinned\": [],\n  \"recent\": []\n}");
}

TEST(TraySettings, FullRecordRoundTrips) {
  Settings s{IdleOff::OneHour, true, true, {"db", "we\"b"}, {"a"}};
  std::string text = settings_to_text(s);
  EXPECT_EQ(text,
            "{\n  \"idle_off\": \"one_hour\",\n  \"ipv6\": true,\n  \"wanted_up\": true,\n"
            "  \"pinned\": [\n    \"db\",\n    \"we\\\"b\"\n  ],\n  \"recent\": [\n    \"a\"\n  ]\n}");
  EXPECT_EQ(settings_from_text(text), s);
  EXPECT_EQ(idle_seconds(IdleOff::TenMinutes), 600u);
  EXPECT_EQ(idle_seconds(IdleOff::OneHour), 3600u);
  // Never has no number of seconds at all, rather than zero.
  EXPECT_EQ(idle_seconds(IdleOff::Never), std::nullopt);
}

TEST(TraySettings, AcceptedTexts) {
  auto s = settings_from_text(R"({"idle_off": "ten_minutes"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->idle_off, IdleOff::TenMinutes);
  EXPECT_FALSE(s->ipv6);
  EXPECT_TRUE(s->pinned.empty());
  // Unknown keys are skipped, whatever their value; whitespace may follow.
  s = settings_from_text("{\"extra\": {\"x\": [1, 2]}, \"ipv6\": true}\n\t ");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ipv6);
  // An empty object is valid and gives defaults, unlike the empty text refused in the next test.
  EXPECT_EQ(settings_from_text("{}"), Settings{});
}

TEST(TraySettings, AnyBrokenRuleDiscardsTheWholeFile) {
  // In the first entry the pinned list is well formed, but the bad idle_off discards it as well.
  const char* bad[] = {
      R"({"idle_off": "always", "pinned": ["db"]})",  // not one of the three names
      R"({"ipv6": true, "ipv6": false})",             // duplicate key
      R"({"ipv6": "true"})",                          // string for a boolean
      R"({"wanted_up": 1})",
      R"({"pinned": ["db", 3]})",                     // array of non-strings
      R"({"recent": "db"})",
      R"({"Idle_off": "never", "ipv6": tru})",        // syntax
      R"({"ipv6": true} x)",                          // trailing text
      R"(["never", true, false, [], []])",            // the record's array form is not a settings file
      "\xEF\xBB\xBF{}",                               // byte-order mark
      "{\"pinned\": [\"\xC3\x28\"]}",                 // not UTF-8
      "",
  };
  for (const char* text : bad) EXPECT_EQ(settings_from_text(text), std::nullopt) << text;
  // Nesting past 128 levels inside a skipped key.
  std::string deep = "{\"x\": " + std::string(128, '[') + std::string(128, ']') + "}";
  // The outer object counts as a level: 128 arrays inside it make 129 and fail, while 127 make
  // exactly 128 and pass.
  EXPECT_EQ(settings_from_text(deep), std::nullopt);
  std::string ok = "{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(settings_from_text(ok));
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndIsNotCreated) {
  EXPECT_EQ(load_settings(config_), Settings{});
  EXPECT_FALSE(fs::exists(dir_ / "tray.json"));
}

TEST_F(SettingsFile, BrokenFileGivesDefaultsAndStaysUntilSaved) {
  write(R"({"idle_off": "weekly", "pinned": ["db"]})");
  EXPECT_EQ(load_settings(config_), Settings{});
  // Loading must not write, so the user's broken text is still there to repair.
  EXPECT_EQ(read(), R"({"idle_off": "weekly", "pinned": ["db"]})");
}

TEST_F(SettingsFile, SaveReplacesWholeFileAndDropsUnknownKeys) {
  write(R"({"idle_off": "one_hour", "colour": "blue"})");
  Settings s = load_settings(config_);
  EXPECT_EQ(s.idle_off, IdleOff::OneHour);
  s.recent = {"web"};
  save_settings(s, config_);
  std::string text = read();
  // The file is written from the record alone, so a key the record has no field for cannot survive
  // a save.
  EXPECT_EQ(text, settings_to_text(s));
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(load_settings(config_), s);
  // Nothing of the writer is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, SaveIntoMissingFolderFailsSilently) {
  save_settings(Settings{}, dir_ / "gone" / "config.json");
  // Saving does not create the folder, and the call returns without throwing.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(SettingsFile, OversizedFileGivesDefaults) {
  // 2 << 20 is 2,097,152 letters in one name. The JSON is otherwise well formed, so the size is
  // what makes loading fall back to defaults.
  write("{\"pinned\": [\"" + std::string(2 << 20, 'a') + "\"]}");
  EXPECT_EQ(load_settings(config_), Settings{});
}
