// The file writers through their seam: the format registry, frames held back
// and counted once in the file, a file that can grow no more, a removed
// directory. Files are read back with the formats' own libraries.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "formats/hdf5_file.h"
#include "image_writer.h"
#include "name_template.h"
#include "tiff_file.h"
#include "varox/clock.h"
#include "varox/frame.h"

namespace fs = std::filesystem;
using varox::detail::ImageWriter;
using varox::detail::WriteResult;

namespace {

// A format of this test, registered as a new format's file does it.
class NullWriter : public ImageWriter {
 public:
  const char* extension() const override { return ".null"; }
  bool open_series(const varox::detail::SeriesInfo&, std::string*) override { return true; }
  void write_frame(const varox::Frame&, const std::string&, WriteResult* r) override { r->settled += 1; }
  void close_series(WriteResult*) override {}
};
[[maybe_unused]] const bool registered =
    varox::detail::register_image_format({"test-null", [] { return std::unique_ptr<ImageWriter>(new NullWriter); }});

TEST(FormatRegistry, OneRegistrationLineMakesAFormatKnownEverywhere) {
  ASSERT_TRUE(registered);
  EXPECT_TRUE(varox::detail::image_format_known("test-null"));
  EXPECT_NE(varox::detail::make_image_writer("test-null"), nullptr);
  const std::vector<std::string> names = varox::detail::image_writer_formats();
  for (const char* name : {"tiff", "hdf5", "hdf5-deflate", "fits", "fits-cube", "test-null"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // A name is registered once; an unknown one is not known and makes no writer.
  EXPECT_FALSE(
      varox::detail::register_image_format({"tiff", [] { return std::unique_ptr<ImageWriter>(new NullWriter); }}));
  EXPECT_FALSE(varox::detail::image_format_known("bmp"));
  EXPECT_EQ(varox::detail::make_image_writer("bmp"), nullptr);
}

constexpr int kWidth = 64, kHeight = 48;

// Frame `i` (1, 2, ...): every pixel holds i, so a frame never written (zeros) shows.
varox::Frame frame(int i) {
  varox::Frame f;
  f.width = kWidth;
  f.height = kHeight;
  // Noise, so that compression keeps the size; the first pixel holds i.
  f.pixels.resize(static_cast<std::size_t>(kWidth) * kHeight);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
  for (std::uint16_t& p : f.pixels.own()) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p = static_cast<std::uint16_t>(x);
  }
  f.pixels[0] = static_cast<std::uint16_t>(i);
  f.meta.location = "CAM1";
  f.meta.run = 1;
  f.meta.frame = static_cast<std::uint32_t>(i);
  f.meta.event = static_cast<std::uint64_t>(i);
  f.meta.readout_utc_us = 1'800'000'000'000'000 + i * 1000;
  f.meta.exposure_s = 0.02;
  f.meta.temperature_c = -5;
  f.meta.camera_model = "test camera";
  f.meta.width = kWidth;
  f.meta.height = kHeight;
  return f;
}

struct InFile {
  long frames = -1;  // -1: not readable
  bool complete = false;
  bool pixels_match = true;  // every frame holds its own counter
};

InFile read_hdf5(const std::string& path) {
  InFile out;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  if (f < 0) return out;
  hid_t data = H5Dopen2(f, "/entry/data/data", H5P_DEFAULT),
        counters = H5Dopen2(f, "/entry/data/frame_counter", H5P_DEFAULT);
  hid_t space = H5Dget_space(data), cspace = H5Dget_space(counters);
  hsize_t dims[3] = {}, cdims[1] = {};
  H5Sget_simple_extent_dims(space, dims, nullptr);
  H5Sget_simple_extent_dims(cspace, cdims, nullptr);
  std::vector<std::uint16_t> px(dims[0] * dims[1] * dims[2]);
  std::vector<std::uint32_t> ctr(cdims[0]);
  if (dims[0] == cdims[0] && H5Dread(data, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, px.data()) >= 0 &&
      H5Dread(counters, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, ctr.data()) >= 0) {
    out.frames = static_cast<long>(dims[0]);
    for (hsize_t i = 0; i < dims[0]; ++i) out.pixels_match &= px[i * dims[1] * dims[2]] == ctr[i] && ctr[i] != 0;
  }
  int complete = 0;
  hid_t entry = H5Gopen2(f, "/entry", H5P_DEFAULT), attr = H5Aopen(entry, "complete", H5P_DEFAULT);
  out.complete = H5Aread(attr, H5T_NATIVE_INT, &complete) >= 0 && complete == 1;
  for (hid_t id : {attr}) H5Aclose(id);
  H5Gclose(entry);
  for (hid_t id : {space, cspace}) H5Sclose(id);
  for (hid_t id : {data, counters}) H5Dclose(id);
  H5Fclose(f);
  return out;
}

InFile read_fits(const std::string& path) {
  InFile out;
  fitsfile* f = nullptr;
  int st = 0, complete = 0;
  long naxes[3] = {};
  fits_open_diskfile(&f, path.c_str(), READONLY, &st);
  fits_get_img_size(f, 3, naxes, &st);
  fits_read_key_log(f, "COMPLETE", &complete, nullptr, &st);
  std::vector<std::uint16_t> px(static_cast<std::size_t>(naxes[0] * naxes[1] * naxes[2]));
  if (!px.empty()) fits_read_img(f, TUSHORT, 1, static_cast<LONGLONG>(px.size()), nullptr, px.data(), nullptr, &st);
  if (st == 0) {
    out.frames = naxes[2];
    out.complete = complete != 0;
    for (long i = 0; i < naxes[2]; ++i) out.pixels_match &= px[static_cast<std::size_t>(i * naxes[0] * naxes[1])] != 0;
    // (frame counters are in the FRAMES table; a frame never written reads as zeros)
  }
  int close_st = 0;
  if (f) fits_close_file(f, &close_st);
  return out;
}

// The frame counter in a page's ImageDescription (JSON), 0 when absent.
long frame_of_description(const char* json) {
  const char* at = json ? std::strstr(json, "\"frame\":") : nullptr;
  return at ? std::strtol(at + 8, nullptr, 10) : 0;
}

// A TIFF's pages: each must be a whole 16-bit page whose first pixel is the
// frame counter its own metadata names.
InFile read_tiff(const std::string& path) {
  InFile out;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return out;
  long pages = 0;
  do {
    std::uint32_t w = 0, h = 0;
    char* desc = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc);
    std::vector<std::uint16_t> row(w ? w : 1);
    const long frame = frame_of_description(desc);
    const bool read = w > 0 && h > 0 && TIFFReadScanline(t, row.data(), 0, 0) == 1 &&
                      TIFFReadScanline(t, row.data(), h - 1, 0) == 1 && TIFFReadScanline(t, row.data(), 0, 0) == 1;
    out.pixels_match &= read && frame != 0 && row[0] == frame;
    ++pages;
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  out.frames = pages;
  out.complete = true;  // (a TIFF has no mark of its own: its name says it)
  return out;
}

struct WriterCase {
  const char* format;
  int frames_per_file;  // FILE.FRAMES
  const char* name;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class PerRunWriter : public ::testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    varox::clock::set_manual(true);  // frames held back by count, not by a time that runs on a loaded machine
    char tmpl[] = "/tmp/writers_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/CAM1/run0001";
    writer_ = varox::detail::make_image_writer(GetParam().format);
    ASSERT_NE(writer_, nullptr);
    std::string error;
    ASSERT_TRUE(writer_->open_series({"CAM1", 1, 0, GetParam().frames_per_file}, &error)) << error;
  }
  void TearDown() override {
    writer_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool hdf5() const { return std::string(GetParam().format).rfind("hdf5", 0) == 0; }
  bool tiff() const { return std::string(GetParam().format) == "tiff"; }
  InFile read(const std::string& path) const {
    return hdf5() ? read_hdf5(path) : tiff() ? read_tiff(path) : read_fits(path);
  }
  void write(int from, int to, WriteResult* r) {
    for (int i = from; i <= to; ++i) writer_->write_frame(frame(i), dir_ + "/CAM1_" + std::to_string(from), r);
  }
  // Every file of the directory, with the frames it holds.
  std::vector<std::pair<std::string, InFile>> files() const {
    std::vector<std::pair<std::string, InFile>> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec))
      if (e.is_regular_file()) out.emplace_back(e.path().string(), read(e.path().string()));
    return out;
  }

  std::string root_, dir_;
  std::unique_ptr<ImageWriter> writer_;
};

TEST_P(PerRunWriter, FramesCountAsWrittenOnceTheyAreInTheFile) {
  WriteResult r;
  write(1, 10, &r);
  EXPECT_EQ(r.settled, 0u);  // held back
  writer_->flush(&r);
  EXPECT_EQ(r.settled, 10u);
  if (!hdf5()) {  // (a process cannot open its own HDF5 file twice; readers elsewhere do)
    auto live = files();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live[0].first.find(".part."), std::string::npos);
    EXPECT_EQ(live[0].second.frames, 10);  // read while it is written
  }
  write(11, 150, &r);
  EXPECT_GE(r.settled, 10u + 128u);  // blocks go in by themselves
  writer_->close_series(&r);
  EXPECT_EQ(r.settled, 150u);
  EXPECT_EQ(r.lost, 0u);
  ASSERT_EQ(r.files.size(), 1u);
  const InFile done = read(r.files[0]);
  EXPECT_EQ(done.frames, 150);
  EXPECT_TRUE(done.complete && done.pixels_match);
}

TEST_P(PerRunWriter, AFileThatCanGrowNoMoreIsKeptMarkedWithExactlyItsFrames) {
  // A file-size limit, with SIGXFSZ ignored, fails writes as a full disk does.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lim = old;
  lim.rlim_cur = 2'000'000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  WriteResult r;
  write(1, 1000, &r);
  writer_->close_series(&r);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r.settled + r.lost, 1000u);
  EXPECT_GT(r.lost, 0u);
  EXPECT_FALSE(r.error.empty());
  std::uint64_t in_files = 0;
  int kept = 0;
  for (const auto& [path, in] : files()) {
    EXPECT_GT(in.frames, 0) << path;
    EXPECT_TRUE(in.pixels_match) << path;
    if (!tiff()) {
      EXPECT_EQ(in.complete, path.find(".incomplete") == std::string::npos) << path << " " << in.frames;
    }
    kept += path.find(".incomplete") != std::string::npos;
    in_files += static_cast<std::uint64_t>(in.frames);
  }
  EXPECT_GT(kept, 0);
  EXPECT_EQ(in_files, r.settled);
}

TEST_P(PerRunWriter, AFileWhoseDirectoryWasRemovedIsMadeAgainWithEveryFrame) {
  WriteResult r;
  write(1, 40, &r);
  writer_->flush(&r);
  std::error_code ec;
  fs::remove_all(root_ + "/CAM1", ec);
  write(41, 50, &r);
  writer_->flush(&r);  // the file notices, ends and is copied into the directory made again
  write(51, 60, &r);   // the next file
  writer_->close_series(&r);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.settled, 60u);
  ASSERT_EQ(r.files.size(), 2u);
  long in_files = 0;
  for (const std::string& path : r.files) {
    const InFile in = read(path);
    EXPECT_TRUE(in.complete && in.pixels_match) << path;
    in_files += in.frames;
  }
  EXPECT_EQ(in_files, 60);
}

// A file as a writer leaves it when its end never reached the disk: still
// marked open for writing, its data longer than its counters.
void leave_unended_file(const std::string& path) {
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
  hid_t entry = H5Gcreate2(f, "entry", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  hid_t data = H5Gcreate2(entry, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  for (auto [name, n] : {std::pair{"data", 8}, std::pair{"frame_counter", 5}}) {
    const hsize_t dims[1] = {static_cast<hsize_t>(n)}, maxdims[1] = {H5S_UNLIMITED}, chunk[1] = {4};
    hid_t space = H5Screate_simple(1, dims, maxdims), dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, chunk);
    hid_t ds = H5Dcreate2(data, name, H5T_STD_U32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    const std::vector<std::uint32_t> values(static_cast<std::size_t>(n), 7);
    H5Dwrite(ds, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  }
  H5Fstart_swmr_write(f);
  H5Fflush(f, H5F_SCOPE_GLOBAL);
  _exit(0);  // no close: the process ends as a killed one does
}

TEST(Hdf5CutBack, AFileLeftUnendedIsCutBackToItsFramesAndOpensNormally) {
  char tmpl[] = "/tmp/writers_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/unended.h5";
  const pid_t child = fork();
  if (child == 0) leave_unended_file(path);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t before = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_LT(before, 0);  // says it is open for writing
  if (before >= 0) H5Fclose(before);
  ASSERT_TRUE(varox::detail::hdf5_cut_back(path, 5));
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  for (const char* name : {"/entry/data/data", "/entry/data/frame_counter"}) {
    hid_t ds = H5Dopen2(f, name, H5P_DEFAULT), space = H5Dget_space(ds);
    hsize_t dims[1] = {};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    EXPECT_EQ(dims[0], 5u) << name;
    H5Sclose(space);
    H5Dclose(ds);
  }
  H5Fclose(f);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// A text is written where the frame has it, even empty, and left out where
// the camera lacks its feature, whatever text the field still holds.
TEST_P(PerRunWriter, TextsFollowWhatTheFrameHasNotWhetherTheyAreEmpty) {
  if (tiff()) GTEST_SKIP() << "a TIFF page carries the metadata as JSON only";
  varox::Frame f = frame(1);
  f.meta.hs_speed = "";  // the camera's own (empty) text
  f.meta.em_gain_mode_name = "linear";
  f.meta.absent = {"em_gain_mode_name", "camera_model"};
  WriteResult r;
  writer_->write_frame(f, dir_ + "/CAM1_1", &r);
  writer_->close_series(&r);
  ASSERT_EQ(r.files.size(), 1u);
  if (hdf5()) {
    hid_t file = H5Fopen(r.files[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    hid_t det = H5Gopen2(file, "/entry/instrument/detector", H5P_DEFAULT);
    EXPECT_GT(H5Lexists(det, "horizontal_speed", H5P_DEFAULT), 0);
    EXPECT_EQ(H5Lexists(det, "em_gain_mode", H5P_DEFAULT), 0);
    EXPECT_EQ(H5Lexists(det, "description", H5P_DEFAULT), 0);
    H5Gclose(det);
    H5Fclose(file);
  } else {
    fitsfile* file = nullptr;
    int st = 0;
    char value[FLEN_VALUE] = {};
    ASSERT_EQ(fits_open_diskfile(&file, r.files[0].c_str(), READONLY, &st), 0);
    EXPECT_EQ(fits_read_keyword(file, "INSTRUME", value, nullptr, &st), KEY_NO_EXIST) << value;
    st = 0;
    fits_close_file(file, &st);
  }
}

// A text dataset of an HDF5 group as h5py reads it; "<absent>" when there is none.
std::string hdf5_text(hid_t group, const char* name) {
  if (H5Lexists(group, name, H5P_DEFAULT) <= 0) return "<absent>";
  hid_t ds = H5Dopen2(group, name, H5P_DEFAULT), type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  char* text = nullptr;
  std::string out = H5Dread(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text) >= 0 && text ? text : "<unreadable>";
  if (text) H5free_memory(text);
  H5Tclose(type);
  H5Dclose(ds);
  return out;
}

// A long keyword (CONTINUE cards) of a FITS file's primary header; "<absent>" when there is none.
std::string fits_text(fitsfile* f, const char* key) {
  int st = 0;
  char* text = nullptr;
  if (fits_read_key_longstr(f, key, &text, nullptr, &st) != 0) return "<absent>";
  std::string out = text ? text : "";
  if (text) fits_free_memory(text, &st);
  return out;
}

// A frame corrected in software names the dark and flat it used in every
// format, the FITS file staying clean for fitsverify.
TEST_P(PerRunWriter, ACorrectedFrameNamesTheDarkAndFlatItUsed) {
  const std::string flat = "file flats/" + std::string(80, 'f') + ".tiff";  // longer than a FITS card
  const std::string dark = "taken 2027-01-02T09:24:03.198Z (4 frames)";
  varox::Frame f = frame(1);
  f.corrected = true;
  f.meta.software_correction = "less the dark of 4 frames taken 2027-01-02T09:24:03.198Z, divided by the flat";
  f.meta.correction_dark = dark, f.meta.correction_flat = flat;
  WriteResult r;
  writer_->write_frame(f, dir_ + "/CAM1_1", &r);
  writer_->close_series(&r);
  ASSERT_EQ(r.files.size(), 1u);
  const std::string& path = r.files[0];
  if (hdf5()) {
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    hid_t det = H5Gopen2(file, "/entry/instrument/detector", H5P_DEFAULT);
    EXPECT_EQ(hdf5_text(det, "correction_dark"), dark);
    EXPECT_EQ(hdf5_text(det, "correction_flat"), flat);
    EXPECT_EQ(hdf5_text(det, "software_correction"), f.meta.software_correction);
    H5Gclose(det);
    H5Fclose(file);
  } else if (tiff()) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    char* desc = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc);
    const std::string json = desc ? desc : "";
    TIFFClose(t);
    EXPECT_NE(json.find("\"correction_dark\":\"" + dark + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"correction_flat\":\"" + flat + "\""), std::string::npos) << json;
  } else {
    fitsfile* file = nullptr;
    int st = 0, corrected = 0;
    ASSERT_EQ(fits_open_diskfile(&file, path.c_str(), READONLY, &st), 0);
    EXPECT_EQ(fits_read_key_log(file, "SWCORR", &corrected, nullptr, &st), 0);
    EXPECT_EQ(corrected, 1);
    EXPECT_EQ(fits_text(file, "CORRDARK"), dark);
    EXPECT_EQ(fits_text(file, "CORRFLAT"), flat);
    st = 0;
    fits_close_file(file, &st);
    if (::access("/usr/bin/fitsverify", X_OK) == 0) {
      const std::string out = path + ".verify";
      std::system(("/usr/bin/fitsverify " + path + " > " + out + " 2>&1").c_str());
      std::ifstream in(out);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos) << text;
      fs::remove(out);
    }
  }
}

// The per-frame temperatures of a run's file, as the file's reader gets them
// (HDF5 /entry/data/temperature, the FITS FRAMES table's CCD_TEMP column).
std::vector<double> frame_temperatures(const std::string& path, bool hdf5) {
  std::vector<double> t(2, 0.0);
  if (hdf5) {
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t set = H5Dopen2(file, "/entry/data/temperature", H5P_DEFAULT);
    if (H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, t.data()) < 0) t.clear();
    H5Dclose(set);
    H5Fclose(file);
    return t;
  }
  fitsfile* file = nullptr;
  int st = 0, column = 0, any = 0;
  fits_open_diskfile(&file, path.c_str(), READONLY, &st);
  fits_movnam_hdu(file, BINARY_TBL, const_cast<char*>("FRAMES"), 0, &st);
  fits_get_colnum(file, CASEINSEN, const_cast<char*>("CCD_TEMP"), &column, &st);
  fits_read_col(file, TDOUBLE, column, 1, 1, 2, nullptr, t.data(), &any, &st);
  if (st) t.clear();
  st = 0;
  fits_close_file(file, &st);
  return t;
}

// A temperature the camera has not read is unknown in the file (NaN), not a
// number of its own, beside a frame that has one.
TEST_P(PerRunWriter, AnUnknownTemperatureIsNaNInTheFile) {
  if (tiff()) GTEST_SKIP() << "a TIFF page carries the metadata as JSON only";
  varox::Frame unknown = frame(1);
  unknown.meta.temperature_c = std::numeric_limits<double>::quiet_NaN();
  WriteResult r;
  writer_->write_frame(unknown, dir_ + "/CAM1_1", &r);
  writer_->write_frame(frame(2), dir_ + "/CAM1_1", &r);
  writer_->close_series(&r);
  ASSERT_EQ(r.files.size(), 1u);
  const std::vector<double> t = frame_temperatures(r.files[0], hdf5());
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(std::isnan(t[0])) << t[0];
  EXPECT_EQ(t[1], -5.0);
}

// The checksums of a FITS file's first HDU as the library checks them: 1
// correct, 0 absent, -1 wrong; {-2, -2} when it cannot be read.
std::pair<int, int> fits_checksums(const std::string& path) {
  fitsfile* file = nullptr;
  int st = 0, data = -2, hdu = -2;
  if (fits_open_diskfile(&file, path.c_str(), READONLY, &st) == 0) fits_verify_chksum(file, &data, &hdu, &st);
  if (st) data = hdu = -2;
  st = 0;
  if (file) fits_close_file(file, &st);
  return {data, hdu};
}

// A cube being written (as a crash leaves it) carries no checksums that its
// frames have made wrong; the ended cube has both, right.
TEST_P(PerRunWriter, ACubeInProgressHasNoStaleChecksums) {
  if (hdf5() || tiff()) GTEST_SKIP() << "FITS checksums";
  WriteResult r;
  write(1, 3, &r);
  writer_->flush(&r);
  const auto open = files();
  ASSERT_EQ(open.size(), 1u);
  ASSERT_EQ(open[0].second.frames, 3);
  const auto [data, hdu] = fits_checksums(open[0].first);
  ASSERT_NE(data, -2) << "the cube in progress cannot be read";
  EXPECT_NE(data, -1) << "DATASUM no longer matches the data";
  EXPECT_NE(hdu, -1) << "CHECKSUM no longer matches the header and data";
  writer_->close_series(&r);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(fits_checksums(r.files[0]), std::make_pair(1, 1));
}

// The per-run formats, and the per-frame ones with a file per run (FILE.FRAMES 0).
INSTANTIATE_TEST_SUITE_P(Formats, PerRunWriter,
                         ::testing::Values(WriterCase{"hdf5", 1, "hdf5"}, WriterCase{"hdf5-deflate", 1, "hdf5_deflate"},
                                           WriterCase{"fits-cube", 1, "fits_cube"},
                                           WriterCase{"fits", 0, "fits_one_per_run"},
                                           WriterCase{"tiff", 0, "tiff_one_per_run"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The run's counts a file ended with: HDF5 attributes of /entry, FITS
// keywords of the FRAMES table; -1 each where the file has none.
struct FileCounts {
  long long written = -1, dropped = -1, errors = -1;
};

FileCounts hdf5_counts(const std::string& path) {
  FileCounts c;
  hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t entry = H5Gopen2(f, "/entry", H5P_DEFAULT);
  for (auto [name, v] : {std::pair{"frames_written", &c.written}, std::pair{"frames_dropped", &c.dropped},
                         std::pair{"file_errors", &c.errors}}) {
    hid_t a = H5Aopen(entry, name, H5P_DEFAULT);
    if (a >= 0 && H5Aread(a, H5T_NATIVE_LLONG, v) < 0) *v = -1;
    if (a >= 0) H5Aclose(a);
  }
  H5Gclose(entry);
  H5Fclose(f);
  return c;
}

FileCounts fits_counts(const std::string& path) {
  FileCounts c;
  fitsfile* f = nullptr;
  int st = 0;
  fits_open_diskfile(&f, path.c_str(), READONLY, &st);
  fits_movnam_hdu(f, BINARY_TBL, const_cast<char*>("FRAMES"), 0, &st);
  for (auto [key, v] :
       {std::pair{"NWRITTEN", &c.written}, std::pair{"NDROPPED", &c.dropped}, std::pair{"NERRORS", &c.errors}}) {
    int key_st = st;
    LONGLONG value = -1;
    fits_read_key_lnglng(f, key, &value, nullptr, &key_st);
    *v = key_st ? -1 : value;
  }
  st = 0;
  if (f) fits_close_file(f, &st);
  return c;
}

struct SplitCase {
  const char* format;
  const char* ext;
  const char* name;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class FramesPerFile : public ::testing::TestWithParam<SplitCase> {
 protected:
  void SetUp() override {
    varox::clock::set_manual(true);
    char tmpl[] = "/tmp/writers_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

// FILE.FRAMES 4 over a run of 10 frames: three files of 4, 4 and 2 frames in
// order, numbered in their names, each ending with the run's counts so far
// (what the caller accounted before, and what the call in progress settled).
TEST_P(FramesPerFile, ARunIsCutIntoNumberedFilesOfNFramesWithTheRunsCountsSoFar) {
  const std::string format = GetParam().format;
  auto writer = varox::detail::make_image_writer(format);
  ASSERT_NE(writer, nullptr);
  varox::detail::RunCounts accounted{0, 3, 1};  // frames dropped and failed before
  std::string error;
  ASSERT_TRUE(writer->open_series({"CAM1", 1, 0, 4, [&] { return accounted; }}, &error)) << error;
  std::vector<std::string> files;
  auto account = [&](const WriteResult& r) {
    accounted.written += r.settled;
    accounted.errors += r.lost;
    files.insert(files.end(), r.files.begin(), r.files.end());
  };
  for (int i = 1; i <= 10; ++i) {
    WriteResult r;
    writer->write_frame(frame(i), root_ + "/CAM1", &r);
    account(r);
  }
  WriteResult r;
  writer->close_series(&r);
  account(r);
  EXPECT_EQ(accounted.written, 10u);
  EXPECT_EQ(accounted.errors, 1u);
  ASSERT_EQ(files.size(), 3u);
  const long frames[] = {4, 4, 2};
  const long long written_at_end[] = {4, 8, 10};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(files[k], root_ + "/CAM1_000" + std::to_string(k + 1) + GetParam().ext);
    const InFile in = format == "tiff"   ? read_tiff(files[k])
                      : format == "hdf5" ? read_hdf5(files[k])
                                         : read_fits(files[k]);
    EXPECT_EQ(in.frames, frames[k]) << files[k];
    EXPECT_TRUE(in.complete && in.pixels_match) << files[k];
    if (format == "tiff") continue;  // (pages are not rewritten once linked)
    const FileCounts c = format == "hdf5" ? hdf5_counts(files[k]) : fits_counts(files[k]);
    EXPECT_EQ(c.written, written_at_end[k]) << files[k];
    EXPECT_EQ(c.dropped, 3) << files[k];
    EXPECT_EQ(c.errors, 1) << files[k];
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FramesPerFile,
                         ::testing::Values(SplitCase{"tiff", ".tiff", "tiff"}, SplitCase{"fits", ".fits", "fits"},
                                           SplitCase{"fits-cube", ".fits", "fits_cube"},
                                           SplitCase{"hdf5", ".h5", "hdf5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One file per frame (FILE.FRAMES 1) keeps the names it always had; a
// template's {file} numbers the files of the run.
TEST(FileNames, TheFileFieldNumbersTheFilesOfARun) {
  using varox::detail::series_file_base;
  const struct {
    const char* base;
    std::uint64_t n;
    bool numbered;
    const char* name;
  } cases[] = {
      {"run0001/CAM1_00000007", 3, false, "run0001/CAM1_00000007"},
      {"run0001/CAM1_00000007", 3, true, "run0001/CAM1_00000007_0003"},
      {"run0001/CAM1_{file}", 3, false, "run0001/CAM1_0003"},
      {"run0001/CAM1_{file}", 12345, true, "run0001/CAM1_12345"},
      {"{file}/CAM1_{file}", 12, true, "0012/CAM1_0012"},
  };
  for (const auto& c : cases) EXPECT_EQ(series_file_base(c.base, c.n, c.numbered), c.name) << c.base;
  std::string why;
  EXPECT_TRUE(varox::detail::check_name_template("run{run}/{location}_{file}", &why)) << why;
  varox::FrameMeta m;
  m.location = "CAM1";
  m.run = 2;
  EXPECT_EQ(varox::detail::expand_name_template("run{run}/{location}_{file}", m), "run0002/CAM1_{file}");
}

// A TIFF's pages written one file per frame, with {file}: each its own file.
TEST(FileNames, OneFilePerFrameFillsInTheFileField) {
  char tmpl[] = "/tmp/writers_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto writer = varox::detail::make_image_writer("tiff");
  std::string error;
  ASSERT_TRUE(writer->open_series({"CAM1", 1, 0, 1}, &error));
  WriteResult r;
  for (int i = 1; i <= 2; ++i) writer->write_frame(frame(i), std::string(tmpl) + "/CAM1_{file}", &r);
  writer->close_series(&r);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[1], std::string(tmpl) + "/CAM1_0002.tiff");
  EXPECT_EQ(read_tiff(r.files[1]).frames, 1);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace

namespace {

// The pages of a TIFF file on disk, as the TIFF library counts them (-1: unreadable).
int tiff_pages_on_disk(const std::string& path) {
  std::uint8_t header[8] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  const bool whole = f && std::fread(header, 1, sizeof header, f) == sizeof header;
  if (f) std::fclose(f);
  if (whole && header[0] == 'I' && header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] == 0)
    return 0;  // the header names no first page
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return -1;
  int n = 0;
  std::vector<std::uint16_t> row(8);
  do {
    std::uint32_t w = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || w != 8 || TIFFReadScanline(t, row.data(), 7, 0) != 1) break;
    ++n;
  } while (TIFFReadDirectory(t) == 1);
  TIFFClose(t);
  return n;
}

// Pages held in memory (and the library's link to them) are not in the file:
// at any moment the file on disk names only the whole pages put into it.
TEST(TiffPages, TheFileOnDiskNamesOnlyThePagesPut) {
  char tmpl[] = "/tmp/writers_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  varox::detail::PlacedFile placed(std::string(tmpl) + "/held.tiff", true);
  std::string error;
  ASSERT_TRUE(placed.open(&error)) << error;
  varox::detail::TiffFile file(&placed);
  ASSERT_TRUE(file.open(&error) && file.put(&error)) << error;
  EXPECT_EQ(tiff_pages_on_disk(placed.temp_path()), 0);
  const std::vector<std::uint16_t> px(64, 7);
  varox::detail::TiffTags tags;
  tags.description = "{}";
  const struct {
    int add;
    bool put;
    int on_disk;
  } steps[] = {{1, false, 0}, {0, true, 1}, {2, false, 1}, {1, false, 1}, {0, true, 4}, {1, false, 4}};
  for (const auto& step : steps) {
    for (int i = 0; i < step.add; ++i) ASSERT_TRUE(file.add_page(8, 8, px.data(), 8, tags, &error)) << error;
    if (step.put) {
      ASSERT_TRUE(file.put(&error)) << error;
    }
    EXPECT_EQ(tiff_pages_on_disk(placed.temp_path()), step.on_disk) << "after " << &step - steps << " step(s)";
    EXPECT_EQ(fs::file_size(placed.temp_path()), file.size());
  }
  // A page refused leaves the pages held before it to be put.
  EXPECT_FALSE(file.add_page(8, 8, px.data(), 4, tags, &error));
  file.close();
  ASSERT_TRUE(file.put(&error)) << error;
  EXPECT_EQ(tiff_pages_on_disk(placed.temp_path()), 5);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

struct PageCase {
  int width, height, stride;
  const char *description, *make;
  double resolution;
};

// The pages into one file: the header alone first, then the first page, then
// the others in one block.
void write_page_file(const std::string& path, const std::vector<PageCase>& pages) {
  varox::detail::PlacedFile placed(path, true);
  std::string error;
  ASSERT_TRUE(placed.open(&error)) << error;
  varox::detail::TiffFile file(&placed);
  ASSERT_TRUE(file.open(&error) && file.put(&error)) << error;
  for (const auto& p : pages) {
    std::vector<std::uint16_t> px(static_cast<std::size_t>(p.stride) * p.height, 1);
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        px[static_cast<std::size_t>(y) * p.stride + x] = static_cast<std::uint16_t>(60000 + y * p.width + x);
    varox::detail::TiffTags tags;
    tags.description = p.description;
    tags.make = p.make;
    tags.time_us = 1'800'000'000'000'000;
    tags.x_resolution = tags.y_resolution = p.resolution;
    ASSERT_TRUE(file.add_page(p.width, p.height, px.data(), static_cast<std::size_t>(p.stride), tags, &error)) << error;
    if (&p == &pages[0]) {
      ASSERT_TRUE(file.put(&error)) << error;
    }
  }
  file.close();
  ASSERT_TRUE(file.put(&error)) << error;
  EXPECT_EQ(file.held(), 0u);
  EXPECT_EQ(file.size(), fs::file_size(placed.temp_path()));
  ASSERT_TRUE(placed.commit(&error)) << error;
}

// Pages as the TIFF library reads them back: texts short enough to sit in
// their entries and long ones, resolution, odd sizes, rows with a stride,
// and pages of different sizes chained in one file.
TEST(TiffPages, EveryTagReadsBackWithTheTiffLibrary) {
  char tmpl[] = "/tmp/writers_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/pages.tiff";
  const std::vector<PageCase> pages = {
      {3, 5, 4, "", "ab", 0}, {64, 1, 64, "{\"frame\":2}", "a longer camera model", 12.5}, {1, 1, 1, "x", "abc", 0}};
  ASSERT_NO_FATAL_FAILURE(write_page_file(path, pages));
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  for (const auto& p : pages) {
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, format = 0, unit = 0;
    char *desc = nullptr, *make = nullptr, *when = nullptr;
    float xres = 0;
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h));
    EXPECT_EQ(w, static_cast<std::uint32_t>(p.width));
    EXPECT_EQ(h, static_cast<std::uint32_t>(p.height));
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits) && bits == 16);
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &format) && format == SAMPLEFORMAT_UINT);
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc) && TIFFGetField(t, TIFFTAG_MAKE, &make));
    EXPECT_STREQ(desc, p.description);
    EXPECT_STREQ(make, p.make);
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_DATETIME, &when));
    EXPECT_STREQ(when, "2027:01:15 08:00:00");
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) != 0, p.resolution > 0);
    if (p.resolution > 0) {
      EXPECT_FLOAT_EQ(xres, p.resolution);
      EXPECT_TRUE(TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_CENTIMETER);
    }
    std::vector<std::uint16_t> row(static_cast<std::size_t>(p.width));
    ASSERT_EQ(TIFFReadScanline(t, row.data(), static_cast<std::uint32_t>(p.height - 1), 0), 1);
    EXPECT_EQ(row.back(), static_cast<std::uint16_t>(60000 + p.width * p.height - 1));
    if (&p != &pages[2]) {
      EXPECT_EQ(TIFFReadDirectory(t), 1);
    }
  }
  EXPECT_EQ(TIFFReadDirectory(t), 0);  // the last page names no next one
  TIFFClose(t);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
