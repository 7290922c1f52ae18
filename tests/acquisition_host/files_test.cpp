// Image, region-of-interest and calibration files.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fake_camera.h"
#include "varox/eq_data.h"
#include "varox/printing.h"

namespace fs = std::filesystem;
using fake::FakeCamera;
using fake::TempDir;

namespace {

// The outcome of read_tiff. ok is false when the file cannot be opened or when a row fails to
// read, so the pixels count only with ok set.
struct Tiff {
  bool ok = false;
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 0, spp = 0;
  std::string description, datetime;
  std::vector<std::uint16_t> px;
};

// Rows are read straight into px, one 16-bit element per pixel, so this reader suits images with a
// single 16-bit sample per pixel, the kind the tests below write.
Tiff read_tiff(const std::string& path) {
  Tiff t;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return t;
  // A tag that is absent leaves its field at the zero it was initialised with, and the comparison
  // in the test then fails on it.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bps);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
  // The text belongs to the open TIFF handle, so it is copied into the string before TIFFClose.
  char* d = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &d) && d) t.description = d;
  char* dt = nullptr;
  if (TIFFGetField(tif, TIFFTAG_DATETIME, &dt) && dt) t.datetime = dt;
  t.px.resize(static_cast<std::size_t>(t.w) * t.h);
  t.ok = true;
  // A bad row clears ok but the loop goes on, so the rows that can be read still reach px.
  for (std::uint32_t y = 0; y < t.h; ++y)
    if (TIFFReadScanline(tif, t.px.data() + static_cast<std::size_t>(y) * t.w, y, 0) != 1) t.ok = false;
  TIFFClose(tif);
  return t;
}

// Regular files at any depth below dir. With the error code, a directory that cannot be opened
// gives an empty list instead of an exception. Iteration order is unspecified, hence the sort.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A camera that is up, writing into a fresh data directory.
struct Fixture {
  // The data directory is set before the camera comes up. online() creates the buffers for w x h
  // pixels of 2 bytes, so image_buf must not be used before it.
  explicit Fixture(const std::string& name = "FILECAM", int w = 8, int h = 4) : cam(name, w, h) {
    varox::Server::instance().set_data_dir(dir.path());
    cam.online();
  }
  ~Fixture() { varox::Server::instance().set_data_dir(""); }
  // Stands in for a readout. The size of px is not checked here: it must fit the buffers created
  // for the fixture's width and height. w and h are only recorded.
  void fill(const std::vector<std::uint16_t>& px, int w, int h) {
    std::copy(px.begin(), px.end(), cam.image_buf);
    cam.image_width = w;
    cam.image_height = h;
  }
  // Declared before cam, so it is destroyed after it: the camera stops its services first, and
  // only then is the directory removed.
  TempDir dir;
  FakeCamera cam;
};

// n consecutive values from start, reduced to 16 bits, so a value past 65535 would begin again at
// 0. ramp(32, 65500) ends at 65531. As neighbours differ, a shifted or swapped pixel shows up in a
// comparison.
std::vector<std::uint16_t> ramp(int n, int start = 0) {
  std::vector<std::uint16_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(start + i);
  return v;
}

}  // namespace

TEST(ImageFile, SixteenBitTiffWithGeometryExposureAndTime) {
  Fixture f;
  f.cam.hbin_.set_value(2);
  f.cam.vbin_.set_value(1);
  f.cam.exposure_.set_value(0.25f);
  f.cam.frame_counter_.set_value(12);
  std::vector<std::uint16_t> px = ramp(32, 65500);  // values beyond 8 bits and wrapping
  f.fill(px, 8, 4);
  ASSERT_EQ(f.cam.camera_write_image_to_file(8, 4, 2, f.cam.image_buf, nullptr), 0);
  // A return of 0 above means the frame was accepted, not that it is on disk. The wait has to come
  // before the file name is asked for and the file is read.
  ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
  const std::string path = f.cam.last_image_file();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(f.dir.path()) / "FILECAM" / "run0001");
  // rfind with position 0 is a test for a prefix: the location, then the frame number 12 padded to
  // eight digits. What follows differs from file to file and is not compared.
  EXPECT_EQ(fs::path(path).filename().string().rfind("FILECAM_00000012_", 0), 0u) << path;
  EXPECT_EQ(fs::path(path).extension(), ".tiff");

  Tiff t = read_tiff(path);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.w, 8u);
  EXPECT_EQ(t.h, 4u);
  EXPECT_EQ(t.bps, 16);
  EXPECT_EQ(t.spp, 1);
  EXPECT_EQ(t.px, px);
  // The commas after the numbers are part of the match, so that frame 12 is not taken for 120. The
  // readout time differs on each run, so only its key is looked for.
  for (const char* tag : {"\"location\":\"FILECAM\"", "\"frame\":12,", "\"width\":8,", "\"height\":4,",
                          "\"hbin\":2,", "\"vbin\":1,", "\"exposure_s\":0.25,", "\"run\":1,", "\"readout_utc_us\":"})
    EXPECT_NE(t.description.find(tag), std::string::npos) << tag << " in\n" << t.description;
  EXPECT_EQ(t.datetime.size(), 19u) << t.datetime;  // "YYYY:MM:DD HH:MM:SS"
  // Nothing else is left behind (no temporary file).
  EXPECT_EQ(files_in(f.dir.path()).size(), 1u);
}

// Frames reuse pool frames whose metadata the location fills only where the
// settings changed since: each file still shows the values of its own frame.
TEST(ImageFile, EachFrameShowsTheSettingsInForceWhenItWasHandedOver) {
  Fixture f;
  f.fill(ramp(32), 8, 4);
  // The steps change the exposure alone, then nothing, then the binning alone, then the exposure
  // again. A value left over from an earlier frame, or a change that is missed, gives a wrong text
  // in one of them. The exposures are exact in binary, so their decimal texts are short and exact.
  const struct {
    float exposure;
    const char* exposure_text;
    int hbin;
  } frames[] = {{0.25f, "0.25", 1}, {0.5f, "0.5", 1}, {0.5f, "0.5", 1}, {0.5f, "0.5", 2}, {0.125f, "0.125", 2}};
  for (const auto& fr : frames) {
    f.cam.exposure_.set_value(fr.exposure);
    f.cam.hbin_.set_value(fr.hbin);
    f.cam.frame_counter_.set_value(f.cam.frame_counter_.value() + 1);
    ASSERT_EQ(f.cam.camera_write_image_to_file(8, 4, 2, f.cam.image_buf, nullptr), 0);
    // Waiting inside the loop makes last_image_file() the file of this very frame.
    ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
    const Tiff t = read_tiff(f.cam.last_image_file());
    for (const std::string& tag :
         {"\"exposure_s\":" + std::string(fr.exposure_text) + ",", "\"hbin\":" + std::to_string(fr.hbin) + ",",
          "\"frame\":" + std::to_string(f.cam.frame_counter_.value()) + ","})
      EXPECT_NE(t.description.find(tag), std::string::npos) << tag << " in\n" << t.description;
  }
}

TEST(ImageFile, NamesNeverRepeatAndNeverLeaveTheDataDirectory) {
  // A location name that would climb out of the data directory if used as a path. Each dot, slash
  // and space becomes an underscore: the six characters "../../" give the six leading underscores
  // expected below.
  Fixture f("../../etc/x y");
  f.fill(ramp(32), 8, 4);
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {  // same frame number, likely the same millisecond
    ASSERT_EQ(f.cam.camera_write_image_to_file(8, 4, 2, f.cam.image_buf, nullptr), 0);
    ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
    names.insert(f.cam.last_image_file());
  }
  EXPECT_EQ(names.size(), 3u);
  // Both sides are resolved, so a symbolic link in the temporary path or a ".." in a file name
  // cannot distort the comparison.
  const fs::path root = fs::weakly_canonical(f.dir.path());
  for (const std::string& n : names) {
    fs::path p = fs::weakly_canonical(n);
    EXPECT_EQ(p.parent_path(), root / "______etc_x_y" / "run0001") << n;
  }
  EXPECT_EQ(files_in(f.dir.path()).size(), 3u);
}

// Letters, digits, hyphen and underscore pass, and the other characters tried here each become one
// underscore. An empty name gets a fixed word, since an empty path part would drop the location's
// own directory level.
TEST(ImageFile, SafeFileParts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"CAM1", "CAM1"}, {"", "location"}, {"..", "__"}, {"a/b", "a_b"}, {"cam-2_x", "cam-2_x"},
               {"x\ny", "x_y"}, {"/abs", "_abs"}};
  for (const Case& c : cases) EXPECT_EQ(varox::safe_file_part(c.in), c.out) << c.in;
}

TEST(ImageFile, RefusedWhenLargerThanItsBufferOrInvalid) {
  Fixture f;  // buffers for 8 x 4
  // One row too many: 8 x 5 x 2 is 80 bytes, while bring-up asked for 8 x 4 x 2, which is 64.
  EXPECT_EQ(f.cam.camera_write_image_to_file(8, 5, 2, f.cam.image_buf, nullptr), varox::file_out_of_bounds);
  EXPECT_EQ(f.cam.camera_write_image_to_file(64, 64, 2, f.cam.output_buf, nullptr), varox::file_out_of_bounds);
  EXPECT_EQ(f.cam.camera_write_image_to_file(0, 4, 2, f.cam.image_buf, nullptr), varox::file_bad_argument);
  EXPECT_EQ(f.cam.camera_write_image_to_file(8, 4, 2, nullptr, nullptr), varox::file_bad_argument);
  EXPECT_EQ(f.cam.camera_write_image_to_file(8, 4, 0, f.cam.image_buf, nullptr), varox::file_bad_argument);
  EXPECT_TRUE(files_in(f.dir.path()).empty());
  // A depth of 24 bits (3 bytes) still reads 16-bit pixels within the buffer.
  f.fill(ramp(32), 8, 4);
  // Counted with 3 bytes per pixel this would be 96 bytes and beyond the buffer. It is accepted
  // because the limit applies to the 16-bit pixels actually read, 64 bytes.
  ASSERT_EQ(f.cam.camera_write_image_to_file(8, 4, 3, f.cam.image_buf, nullptr), 0);
  ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
  EXPECT_EQ(read_tiff(f.cam.last_image_file()).px, ramp(32));
}

// Writing fails while the data directory cannot be made (a file stands in its
// place) and works again, by itself, once it can: one line per episode, each
// failed frame counted, the camera's hand-over never refused.
TEST(ImageFile, UnwritableDataDirectoryIsOneEpisodeAndWritingResumes) {
  Fixture f;
  varox::LineCapture lines;
  const std::string blocker = f.dir.path() + "/file";
  // The temporary stream closes at the end of the statement, so the file exists before it is named
  // as the data directory.
  std::ofstream(blocker) << "x";
  varox::Server::instance().set_data_dir(blocker);  // a file, not a directory
  f.fill(ramp(32), 8, 4);
  // The hand-over still returns 0: the failure arises later, when the file is written, and shows
  // in file_errors_ instead.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.cam.camera_write_image_to_file(8, 4, 2, f.cam.image_buf, nullptr), 0);
  ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
  EXPECT_EQ(f.cam.file_errors_.value(), 3);
  EXPECT_EQ(f.cam.frames_written_.value(), 0);
  varox::Server::instance().set_data_dir(f.dir.path());  // the fault clears
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.cam.camera_write_image_to_file(8, 4, 2, f.cam.image_buf, nullptr), 0);
  ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
  EXPECT_EQ(f.cam.frames_written_.value(), 2);
  // The error count is a running total and does not go back to zero when writing recovers.
  EXPECT_EQ(f.cam.file_errors_.value(), 3);
  std::vector<std::string> said;
  // Other lines may be captured too, so only those that begin with this prefix are counted. Three
  // failures and two successes must give two: one at the start of the episode, one at its end.
  for (const std::string& t : lines.texts())
    if (t.rfind("file writing", 0) == 0) said.push_back(t);
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  EXPECT_NE(said[0].find("file writing fails: cannot create the directory"), std::string::npos) << said[0];
  EXPECT_EQ(said[1], "file writing works again after 3 frame(s) not written");
}

// A region is "x1 y1 x2 y2", counted from 1 with both corners included, and regions are separated
// by semicolons. Blank text is a valid empty list and empty entries are skipped. A wrong count of
// numbers, a non-integer, a coordinate below 1 or too large, or a second corner before the first
// refuses the text.
TEST(Rois, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<varox::Roi> rois;
  } cases[] = {
      {"", true, {}},
      {"  ", true, {}},
      {"1 1 4 2", true, {{1, 1, 4, 2}}},
      {"1 1 4 2; 5 1 8 4;", true, {{1, 1, 4, 2}, {5, 1, 8, 4}}},
      {"1 1 4", false, {}},
      {"1 1 4 2 9", false, {}},
      {"0 1 4 2", false, {}},
      {"4 1 1 2", false, {}},
      {"1 3 4 2", false, {}},
      {"1 1 4 x", false, {}},
      {"1 1 4 2.5", false, {}},
      {"1 1 70000 2", false, {}},
      {"1 1 4 2;;1 1 1 1", true, {{1, 1, 4, 2}, {1, 1, 1, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<varox::Roi> out;
    std::string why;
    EXPECT_EQ(varox::parse_rois(c.text, &out, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.rois) << c.text;
    } else {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
  std::string many;
  // The bound is inclusive, so this builds max_rois + 1 valid regions, one more than allowed. Null
  // pointers are accepted for the list and the reason.
  for (int i = 0; i <= varox::max_rois; ++i) many += "1 1 2 2;";
  EXPECT_FALSE(varox::parse_rois(many, nullptr, nullptr));
}

TEST(Rois, PropertyRefusesInvalidTextsAndKeepsTheValue) {
  FakeCamera cam;
  D_fct* p = cam.find_property("ROIS");
  ASSERT_NE(p, nullptr);
  EqData in, out;
  in.set_string("1 1 4 2;5 1 8 4");
  // The path of a client's write. The configuration path, read_config, is tried further down and
  // must apply the same checks.
  p->set(nullptr, &in, &out, &cam);
  EXPECT_EQ(out.error(), 0) << out.error_text();
  EXPECT_EQ(cam.rois_.rois().size(), 2u);
  EqData bad, reply;
  bad.set_string("1 1 4");
  p->set(nullptr, &bad, &reply, &cam);
  EXPECT_EQ(reply.error(), ill_parameter);
  EXPECT_EQ(cam.rois_.value(), "1 1 4 2;5 1 8 4");
  std::string err;
  // The second corner lies before the first. Configuration text comes in quotes, which are not
  // part of the stored value.
  EXPECT_FALSE(p->read_config("\"9 9 1 1\"", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(cam.rois_.value(), "1 1 4 2;5 1 8 4");
  EXPECT_TRUE(p->read_config("\"2 2 3 3\"", &err)) << err;
  EXPECT_EQ(cam.rois_.value(), "2 2 3 3");
}

TEST(Rois, EachRegionWrittenAsItsOwnTiff) {
  Fixture f;
  f.fill(ramp(32), 8, 4);  // pixel (x, y) 1-based = (y - 1) * 8 + x - 1
  EXPECT_EQ(f.cam.camera_write_rois_to_file(nullptr), varox::file_no_rois);
  // Columns 2 to 3 of rows 1 to 2 hold the values 1, 2 and 9, 10. The second region is the single
  // last pixel, 3 * 8 + 7 = 31.
  f.cam.rois_.set_value("2 1 3 2;8 4 8 4");
  ASSERT_EQ(f.cam.camera_write_rois_to_file(nullptr), 0);
  // One path per region, in the order of the table, with the file suffix counted from 1. No wait
  // is made here, so the files must be complete by now.
  std::vector<std::string> files = f.cam.last_roi_files();
  ASSERT_EQ(files.size(), 2u);
  Tiff a = read_tiff(files[0]);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.w, 2u);
  EXPECT_EQ(a.h, 2u);
  EXPECT_EQ(a.px, (std::vector<std::uint16_t>{1, 2, 9, 10}));
  EXPECT_NE(a.description.find("roi=2 1 3 2\n"), std::string::npos);
  Tiff b = read_tiff(files[1]);
  EXPECT_EQ(b.px, (std::vector<std::uint16_t>{31}));
  EXPECT_NE(files[0].find("_roi1.tiff"), std::string::npos);

  // A region outside the image is reported; the others are still written.
  f.cam.rois_.set_value("1 1 2 2;7 3 9 4");
  // Column 9 lies beyond the width of 8. The list of files then holds only what this call wrote,
  // one entry, not the two from before.
  EXPECT_EQ(f.cam.camera_write_rois_to_file(nullptr), varox::file_roi_outside);
  EXPECT_EQ(f.cam.last_roi_files().size(), 1u);
}

TEST(Calibration, KeptInMemoryStoredOnceAndLoadedWhenMissing) {
  TempDir dir;
  varox::Server::instance().set_data_dir(dir.path());
  std::vector<std::uint16_t> bkg = ramp(32, 40000);
  std::string path;
  {
    // The inner scope destroys this camera before another of the same name is made, so the second
    // one can get the background only from the file.
    FakeCamera cam("CALCAM");
    cam.online();
    EXPECT_FALSE(cam.calib_image_present());
    cam.camera_store_calib_image();  // nothing arrived: nothing written
    path = cam.calib_file_path();
    EXPECT_FALSE(fs::exists(path));

    std::copy(bkg.begin(), bkg.end(), cam.image_buf);
    cam.camera_set_calib_image(8, 4, 2, cam.image_buf);
    // The expected pixels are taken before the next line changes the buffer.
    bkg.assign(cam.image_buf, cam.image_buf + 32);
    cam.image_buf[0] = 1;  // the kept copy does not follow the buffer
    auto kept = cam.calib_image();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->width, 8);
    EXPECT_EQ(kept->height, 4);
    EXPECT_EQ(kept->bytes_per_pixel, 2);
    EXPECT_EQ(std::vector<std::uint16_t>(kept->pixels16(), kept->pixels16() + 32), bkg);

    cam.camera_store_calib_image();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(read_tiff(path).px, bkg);
    // With the file removed, a second write would show by the file coming back.
    fs::remove(path);
    cam.camera_store_calib_image();  // no new image since: not written again
    EXPECT_FALSE(fs::exists(path));

    // Setting an image marks it as new even when its pixels equal those already stored, so the
    // next store writes the file again.
    cam.camera_set_calib_image(8, 4, 2, bkg.data());
    cam.camera_store_calib_image();
    EXPECT_TRUE(fs::exists(path));
    auto before = cam.calib_image();
    cam.camera_load_calib_image();  // one in memory: the file is not loaded over it
    // Compares the handles, not the pixels: the image in memory must be the same object as before.
    EXPECT_EQ(cam.calib_image(), before);
  }
  {
    // A new object of the same location finds the stored background.
    FakeCamera cam("CALCAM");
    cam.online();
    cam.camera_load_calib_image();
    ASSERT_TRUE(cam.calib_image_present());
    auto loaded = cam.calib_image();
    EXPECT_EQ(loaded->width, 8);
    EXPECT_EQ(loaded->height, 4);
    EXPECT_EQ(std::vector<std::uint16_t>(loaded->pixels16(), loaded->pixels16() + 32), bkg);
    // Loading again does not replace the image in memory.
    cam.camera_load_calib_image();
    EXPECT_EQ(cam.calib_image(), loaded);
  }
  varox::Server::instance().set_data_dir("");
}

TEST(Calibration, MissingFileIsLookedForOncePerDataDirectory) {
  TempDir dir;
  varox::Server::instance().set_data_dir(dir.path());
  // Two cameras with one name share one calibration path. The writer can thus put the file in
  // place while cam still has no image in memory.
  FakeCamera writer("CALMISS"), cam("CALMISS");
  writer.online();
  cam.online();
  cam.camera_load_calib_image();
  EXPECT_FALSE(cam.calib_image_present());
  std::vector<std::uint16_t> bkg(32, 5);
  writer.camera_set_calib_image(8, 4, 2, bkg.data());
  writer.camera_store_calib_image();
  cam.camera_load_calib_image();  // already looked in this directory
  EXPECT_FALSE(cam.calib_image_present());
  // The path is the same as before, but setting it discards the remembered failed search.
  varox::Server::instance().set_data_dir(dir.path());  // setting it again looks again
  cam.camera_load_calib_image();
  EXPECT_TRUE(cam.calib_image_present());
  varox::Server::instance().set_data_dir("");
}

TEST(Calibration, InvalidImagesAreNotKept) {
  FakeCamera cam;
  cam.online();  // 8 x 4 buffers
  cam.camera_set_calib_image(8, 4, 2, nullptr);
  cam.camera_set_calib_image(0, 4, 2, cam.image_buf);
  // 100 x 100 x 2 is 20000 bytes against the 64 of the readout buffer.
  cam.camera_set_calib_image(100, 100, 2, cam.image_buf);  // beyond the buffer
  EXPECT_FALSE(cam.calib_image_present());
}

TEST(Calibration, CorruptFileIsNotLoaded) {
  TempDir dir;
  varox::Server::instance().set_data_dir(dir.path());
  FakeCamera cam("CALBAD");
  // Nothing has been stored for this location yet, so its directory has to be made before the file
  // can be placed in it.
  fs::create_directories(cam.data_directory());
  std::ofstream(cam.calib_file_path()) << "not a tiff";
  cam.camera_load_calib_image();
  EXPECT_FALSE(cam.calib_image_present());
  varox::Server::instance().set_data_dir("");
}
