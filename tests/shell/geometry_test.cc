// The saved window geometry: which files are restored, how the window's place is written, and
// where "Reset window position" puts it.
#include "companion/shell/geometry.h"

#include <gtest/gtest.h>

#include "companion/common/files.h"
#include "tests/support/fixtures.h"

namespace velbrook::shell {
namespace {

TEST(WindowGeometry, OnlyAWholeSizableOnScreenGeometryIsRestored) {
  struct Case {
    const char* text;
    std::optional<WindowGeometry> restored;
  };
  const Case cases[] = {
      {R"({"width": 1300, "height": 900, "x": 40, "y": 60})", WindowGeometry{1300, 900, 40, 60}},
      {R"({"width": 980, "height": 680, "x": -9999, "y": 19999})",
       WindowGeometry{980, 680, -9999, 19999}},
      // Converted as a lenient reader does: numbers cut toward zero, decimal text, 0 for a
      // missing member.
      {R"({"width": 1000.9, "height": " 700 ", "y": 5})", WindowGeometry{1000, 700, 0, 5}},
      {R"({"width": 979, "height": 820, "x": 0, "y": 0})", std::nullopt},
      {R"({"width": 1220, "height": 679, "x": 0, "y": 0})", std::nullopt},
      {R"({"width": 1220, "height": 820, "x": -10000, "y": 0})", std::nullopt},
      {R"({"width": 1220, "height": 820, "x": 0, "y": 20000})", std::nullopt},
      {R"({"width": "wide", "height": 820, "x": 0, "y": 0})", std::nullopt},
      {R"({"width": 1220, "height": 820, "x": null, "y": 0})", std::nullopt},
      {R"({"width": 1220, "height": 820, "x": 1e300, "y": 0})", std::nullopt},
      {R"([1220, 820, 0, 0])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_geometry(c.text), c.restored);
  }
}

TEST(WindowGeometry, SavingWritesLogicalUnitsInTheFilesOrderAndRefusesASmallWindow) {
  testing::TempFolder folder;
  const std::string path = folder.file(GEOMETRY_FILE_NAME);
  EXPECT_FALSE(load_geometry(path)) << "no file, no geometry";

  ASSERT_TRUE(save_geometry(path, 1300, 900, WindowPosition{300, 151}, 1.5));
  // 300 / 1.5 = 200; 151 / 1.5 = 100.67 rounds to 101. The size is taken unscaled.
  EXPECT_EQ(files::read_bytes(path), R"({"width": 1300, "height": 900, "x": 200, "y": 101})");
  EXPECT_EQ(load_geometry(path), (WindowGeometry{1300, 900, 200, 101}));

  // Ties go to the even neighbour; a scale factor that is no scale counts as 1.
  ASSERT_TRUE(save_geometry(path, 1220, 820, WindowPosition{5, 3}, 2.0));
  EXPECT_EQ(load_geometry(path), (WindowGeometry{1220, 820, 2, 2}));
  ASSERT_TRUE(save_geometry(path, 1220, 820, WindowPosition{7, 9}, 0.0));
  EXPECT_EQ(load_geometry(path), (WindowGeometry{1220, 820, 7, 9}));

  EXPECT_FALSE(save_geometry(path, 979, 820, WindowPosition{}));
  EXPECT_FALSE(save_geometry(path, 1220, 679, WindowPosition{}));
  EXPECT_EQ(load_geometry(path), (WindowGeometry{1220, 820, 7, 9})) << "the last good file stays";
  EXPECT_FALSE(save_geometry(folder.file("missing/folder.json"), 1220, 820, WindowPosition{}));

  // Where the window system tells no position, only the size is kept; it restores at 0, 0,
  // which such a window system does not apply.
  ASSERT_TRUE(save_geometry(path, 1400, 900, std::nullopt));
  EXPECT_EQ(files::read_bytes(path), R"({"width": 1400, "height": 900})");
  EXPECT_EQ(load_geometry(path), (WindowGeometry{1400, 900, 0, 0}));
}

TEST(WindowGeometry, AResetCentresTheWindowInTheWorkArea) {
  struct Case {
    WorkArea area;
    int width, height;
    std::optional<WindowGeometry> place;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1220, 820, WindowGeometry{1220, 820, 350, 110}},
      {{0, 0, 1920, 1040}, 0, 0, WindowGeometry{1220, 820, 350, 110}},        // size unknown
      {{100, 50, 1920, 1080}, 500, 300, WindowGeometry{980, 680, 570, 250}},  // raised
      {{0, 0, 1024, 600}, 1600, 1200, WindowGeometry{1024, 600, 0, 0}},       // cut to the area
      {{0, 0, 1921, 1041}, 1220, 820, WindowGeometry{1220, 820, 350, 110}},   // rounded down
      {{0, 0, 0, 1080}, 1220, 820, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area.width);
    EXPECT_EQ(centred_in(c.area, c.width, c.height), c.place);
  }
}

}  // namespace
}  // namespace velbrook::shell
