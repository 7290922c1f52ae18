// hdf5-blosc through the writer seam: frames compressed on several threads
// arrive in the file in order and decode bit-exactly, the file's tree and
// per-frame values are those of the uncompressed hdf5 file, and the codec
// refuses buffers that are not whole frames of the expected size.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blosc_codec.h"
#include "image_writer.h"
#include "varox/compression.h"
#include "varox/frame.h"

namespace fs = std::filesystem;
using varox::detail::WriteResult;

namespace {

// Frames large enough to be compressed on the writer's threads; frames of at
// most 128 x 128 pixels are compressed on the writer thread itself.
constexpr int kWidth = 192, kHeight = 96;
constexpr int kSmallWidth = 64, kSmallHeight = 40;

// Frame `i`: noisy on odd frames and flat on even ones, so the threads finish
// them out of order; the first pixel holds i.
varox::Frame frame(int i, int width = kWidth, int height = kHeight) {
  varox::Frame f;
  f.width = width;
  f.height = height;
  f.pixels.assign(static_cast<std::size_t>(width) * height, static_cast<std::uint16_t>(100 + i));
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
  if (i % 2)
    for (std::uint16_t& p : f.pixels.own()) x ^= x << 13, x ^= x >> 17, x ^= x << 5, p = static_cast<std::uint16_t>(x);
  f.pixels[0] = static_cast<std::uint16_t>(i);
  f.meta.location = "CAM1";
  f.meta.run = 1;
  f.meta.frame = static_cast<std::uint32_t>(i);
  f.meta.event = static_cast<std::uint64_t>(i) * 3;
  f.meta.readout_utc_us = 1'800'000'000'000'000 + i * 1000;
  f.meta.exposure_s = 0.001 * i;
  f.meta.temperature_c = -5;
  f.meta.camera_model = "test camera";
  f.meta.width = width;
  f.meta.height = height;
  return f;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "blosc_writer_XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes `n` frames through a format (frame i made by `make`, files of
// `per_file` frames); the files made.
std::vector<std::string> write_run(
    const std::string& format, const fs::path& dir, int n, WriteResult* total,
    varox::Frame (*make)(int) = [](int i) { return frame(i); }, int per_file = 0) {
  auto w = varox::detail::make_image_writer(format);
  EXPECT_NE(w, nullptr) << format;
  if (!w) return {};
  std::string error;
  EXPECT_TRUE(w->open_series({"CAM1", 1, 1'800'000'000'000'000, per_file}, &error)) << error;
  for (int i = 1; i <= n; ++i) {
    WriteResult r;
    w->write_frame(make(i), (dir / format).string(), &r);
    total->settled += r.settled;
    total->lost += r.lost;
    total->files.insert(total->files.end(), r.files.begin(), r.files.end());
  }
  WriteResult r;
  w->close_series(&r);
  total->settled += r.settled;
  total->lost += r.lost;
  total->files.insert(total->files.end(), r.files.begin(), r.files.end());
  return total->files;
}

// Every object path below the root with its kind, and every attribute name.
std::vector<std::string> tree(hid_t file) {
  struct Walk {
    std::vector<std::string> out;
    std::string object;
  } walk;
  H5Ovisit(
      file, H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t obj, const char* name, const H5O_info_t* info, void* data) -> herr_t {
        auto* w = static_cast<Walk*>(data);
        w->object = std::string(name) + (info->type == H5O_TYPE_GROUP ? "/" : "");
        w->out.push_back(w->object);
        H5Aiterate_by_name(
            obj, name, H5_INDEX_NAME, H5_ITER_INC, nullptr,
            [](hid_t, const char* attr, const H5A_info_t*, void* d) -> herr_t {
              auto* ww = static_cast<Walk*>(d);
              ww->out.push_back(ww->object + "@" + attr);
              return 0;
            },
            data, H5P_DEFAULT);
        return 0;
      },
      &walk);
  return walk.out;
}

template <class T>
std::vector<T> column(hid_t file, const char* name, hid_t type) {
  hid_t ds = H5Dopen2(file, name, H5P_DEFAULT), space = H5Dget_space(ds);
  std::vector<T> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
  EXPECT_GE(H5Dread(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0) << name;
  H5Sclose(space);
  H5Dclose(ds);
  return v;
}

std::vector<std::string> metadata(hid_t file) {
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  std::vector<char*> raw = column<char*>(file, "/entry/data/metadata", type);
  std::vector<std::string> out(raw.begin(), raw.end());
  hid_t space = H5Screate_simple(1, std::vector<hsize_t>{raw.size()}.data(), nullptr);
  H5Dvlen_reclaim(type, space, H5P_DEFAULT, raw.data());
  H5Sclose(space);
  H5Tclose(type);
  return out;
}

// The filter readers need: 32001, with LZ4 and bit-shuffle for 2-byte pixels.
void expect_blosc_filter(hid_t data) {
  hid_t dcpl = H5Dget_create_plist(data);
  ASSERT_EQ(H5Pget_nfilters(dcpl), 1);
  unsigned flags = 0, cd[8] = {};
  std::size_t ncd = 8;
  char name[64];
  EXPECT_EQ(H5Pget_filter2(dcpl, 0, &flags, &ncd, cd, sizeof name, name, nullptr), 32001);
  ASSERT_EQ(ncd, 7u);
  EXPECT_EQ(cd[2], 2u);                              // type size
  EXPECT_EQ(cd[3], unsigned{kWidth * kHeight * 2});  // chunk bytes
  EXPECT_EQ(cd[5], 2u);                              // bit-shuffle
  EXPECT_EQ(cd[6], 1u);                              // LZ4
  H5Pclose(dcpl);
}

// Each stored chunk is one frame, in frame order, and decodes bit-exactly;
// `stored` adds up their sizes.
void expect_chunks_decode(hid_t data, int frames, std::uint64_t& stored) {
  for (int i = 1; i <= frames; ++i) {
    const hsize_t offset[3] = {static_cast<hsize_t>(i - 1), 0, 0};
    hsize_t size = 0;
    ASSERT_GE(H5Dget_chunk_storage_size(data, offset, &size), 0) << i;
    std::vector<std::uint8_t> chunk(size);
    std::uint32_t mask = 0;
    ASSERT_GE(H5Dread_chunk(data, H5P_DEFAULT, offset, &mask, chunk.data()), 0) << i;
    EXPECT_EQ(mask, 0u);
    std::vector<std::uint16_t> px(static_cast<std::size_t>(kWidth) * kHeight);
    ASSERT_TRUE(varox::detail::blosc_decompress_pixels(chunk.data(), chunk.size(), px.data(), px.size())) << i;
    ASSERT_EQ(px, frame(i).pixels) << "frame " << i;
    stored += size;
  }
}

// Where the library has the Blosc filter plugin, it decodes the dataset itself.
void expect_plugin_decodes(hid_t file, int frames) {
  if (H5Zfilter_avail(32001) <= 0) {
    std::printf("the HDF5 Blosc filter plugin is not installed: decoded with the codec only\n");
    return;
  }
  std::vector<std::uint16_t> all = column<std::uint16_t>(file, "/entry/data/data", H5T_NATIVE_UINT16);
  ASSERT_EQ(all.size(), std::size_t(frames) * kWidth * kHeight);
  for (int i = 1; i <= frames; ++i) {
    const std::vector<std::uint16_t> px = frame(i).pixels;
    ASSERT_TRUE(std::equal(px.begin(), px.end(), all.begin() + static_cast<std::ptrdiff_t>(i - 1) * kWidth * kHeight))
        << "frame " << i;
  }
}

TEST(BloscWriter, FramesFromSeveralThreadsAreInTheFileInOrderAndDecodeBitExactly) {
  varox::set_compression_threads(4);
  TempDir dir;
  constexpr int kFrames = 150;  // more than one block of held frames
  const varox::CompressionCounters before = varox::compression_counters();
  WriteResult total;
  const std::vector<std::string> files = write_run("hdf5-blosc", dir.path(), kFrames, &total);
  varox::set_compression_threads(0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(total.settled, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(total.lost, 0u) << total.error;

  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  hid_t file = H5Fopen(files[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hid_t data = H5Dopen2(file, "/entry/data/data", H5P_DEFAULT);
  ASSERT_GE(data, 0);
  expect_blosc_filter(data);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::uint64_t stored = 0;
  expect_chunks_decode(data, kFrames, stored);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // The ratio of the run and the counters agree with the chunks stored.
  const double raw = double{kFrames} * kWidth * kHeight * 2;
  hid_t attr = H5Aopen(data, "compression_ratio", H5P_DEFAULT);
  double ratio = 0;
  ASSERT_GE(H5Aread(attr, H5T_NATIVE_DOUBLE, &ratio), 0);
  H5Aclose(attr);
  EXPECT_DOUBLE_EQ(ratio, raw / static_cast<double>(stored));
  EXPECT_GT(ratio, 1.5);  // half the frames are flat
  const varox::CompressionCounters after = varox::compression_counters();
  EXPECT_EQ(after.bytes_in - before.bytes_in, static_cast<std::uint64_t>(raw));
  EXPECT_EQ(after.bytes_out - before.bytes_out, stored);
  expect_plugin_decodes(file, kFrames);
  H5Dclose(data);
  H5Fclose(file);
}

TEST(BloscWriter, TreeAndPerFrameValuesAreThoseOfTheUncompressedFile) {
  TempDir dir;
  WriteResult plain_total, blosc_total;
  const auto plain = write_run("hdf5", dir.path(), 10, &plain_total);
  const auto blosc = write_run("hdf5-blosc", dir.path(), 10, &blosc_total);
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(blosc.size(), 1u);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  hid_t a = H5Fopen(plain[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t b = H5Fopen(blosc[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::vector<std::string> ta = tree(a), tb = tree(b);
  ta.push_back("entry/data/data@compression_ratio");  // the one addition
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(column<std::uint32_t>(a, "/entry/data/frame_counter", H5T_NATIVE_UINT32),
            column<std::uint32_t>(b, "/entry/data/frame_counter", H5T_NATIVE_UINT32));
  EXPECT_EQ(column<std::uint64_t>(a, "/entry/data/event", H5T_NATIVE_UINT64),
            column<std::uint64_t>(b, "/entry/data/event", H5T_NATIVE_UINT64));
  EXPECT_EQ(column<std::int64_t>(a, "/entry/data/utc_us", H5T_NATIVE_INT64),
            column<std::int64_t>(b, "/entry/data/utc_us", H5T_NATIVE_INT64));
  EXPECT_EQ(column<double>(a, "/entry/data/exposure", H5T_NATIVE_DOUBLE),
            column<double>(b, "/entry/data/exposure", H5T_NATIVE_DOUBLE));
  EXPECT_EQ(metadata(a), metadata(b));
  EXPECT_EQ(metadata(b).size(), 10u);
  H5Fclose(a);
  H5Fclose(b);
}

// The chunks of a file's data dataset, each decoded by the codec alone.
std::vector<std::vector<std::uint16_t>> decoded_chunks(const std::string& path) {
  std::vector<std::vector<std::uint16_t>> frames;
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t data = H5Dopen2(file, "/entry/data/data", H5P_DEFAULT), space = H5Dget_space(data);
  hsize_t dims[3] = {};
  H5Sget_simple_extent_dims(space, dims, nullptr);
  for (hsize_t i = 0; i < dims[0]; ++i) {
    const hsize_t offset[3] = {i, 0, 0};
    hsize_t size = 0;
    std::uint32_t mask = 0;
    H5Dget_chunk_storage_size(data, offset, &size);
    std::vector<std::uint8_t> chunk(size);
    std::vector<std::uint16_t> px(dims[1] * dims[2]);
    if (H5Dread_chunk(data, H5P_DEFAULT, offset, &mask, chunk.data()) < 0 ||
        !varox::detail::blosc_decompress_pixels(chunk.data(), chunk.size(), px.data(), px.size()))
      px.clear();
    frames.push_back(std::move(px));
  }
  H5Sclose(space);
  H5Dclose(data);
  H5Fclose(file);
  return frames;
}

// Large frames (on the threads), small ones (on the writer thread), large
// again: a file per size, each with its frames in order.
TEST(BloscWriter, SmallFramesBetweenLargeOnesKeepTheRunsOrder) {
  varox::set_compression_threads(4);
  TempDir dir;
  auto make = [](int i) { return i > 6 && i <= 12 ? frame(i, kSmallWidth, kSmallHeight) : frame(i); };
  WriteResult total;
  std::vector<std::string> files = write_run("hdf5-blosc", dir.path(), 18, &total, make);
  varox::set_compression_threads(0);
  EXPECT_EQ(total.settled, 18u);
  EXPECT_EQ(total.lost, 0u) << total.error;
  ASSERT_EQ(files.size(), 3u);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::vector<std::vector<std::uint16_t>> frames = decoded_chunks(files[k]);
    ASSERT_EQ(frames.size(), 6u) << files[k];
    for (int j = 0; j < 6; ++j) EXPECT_EQ(frames[j], make(static_cast<int>(k) * 6 + j + 1).pixels) << k << " " << j;
  }
}

// A run cut into files of 5 frames while several threads compress: each
// file holds the next 5 frames in order (the last one the rest).
TEST(BloscWriter, FilesOfSeveralFramesTakeTheFramesInOrder) {
  varox::set_compression_threads(3);
  TempDir dir;
  WriteResult total;
  std::vector<std::string> files = write_run(
      "hdf5-blosc", dir.path(), 12, &total, [](int i) { return frame(i); }, 5);
  varox::set_compression_threads(0);
  EXPECT_EQ(total.settled, 12u);
  EXPECT_EQ(total.lost, 0u) << total.error;
  ASSERT_EQ(files.size(), 3u);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  int next = 1;
  for (const std::string& path : files) {
    const std::vector<std::vector<std::uint16_t>> frames = decoded_chunks(path);
    ASSERT_EQ(frames.size(), next < 11 ? 5u : 2u) << path;
    for (const std::vector<std::uint16_t>& px : frames) EXPECT_EQ(px, frame(next++).pixels) << path;
  }
}

TEST(BloscCodec, RefusesBuffersThatAreNotOneWholeFrame) {
  std::vector<std::uint16_t> px = frame(3).pixels;
  std::vector<std::uint8_t> buf;
  ASSERT_TRUE(varox::detail::blosc_compress_pixels(px.data(), px.size(), &buf));
  std::vector<std::uint16_t> out(px.size());
  ASSERT_TRUE(varox::detail::blosc_decompress_pixels(buf.data(), buf.size(), out.data(), out.size()));
  EXPECT_EQ(out, px);
  std::vector<std::uint8_t> damaged_header = buf;
  damaged_header[12] ^= 0xff;  // the compressed size no longer fits the buffer
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t pixels;
  };
  const Case cases[] = {
      {"truncated", std::vector<std::uint8_t>(buf.begin(), buf.end() - 9), px.size()},
      {"header only", std::vector<std::uint8_t>(buf.begin(), buf.begin() + 10), px.size()},
      {"empty", {}, px.size()},
      {"another frame size", buf, px.size() - 1},
      {"damaged header", damaged_header, px.size()},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(varox::detail::blosc_decompress_pixels(c.bytes.data(), c.bytes.size(), out.data(), c.pixels))
        << c.what;
}

// One scratch buffer for frames of changing sizes and contents: each
// compressed buffer is the size returned, whatever an earlier frame left
// behind it.
TEST(BloscCodec, AReusedBufferHoldsEachFrameAtItsOwnSize) {
  std::vector<std::uint8_t> scratch;
  const std::vector<std::uint16_t> noisy = frame(5).pixels, flat = frame(6).pixels;
  const std::vector<std::uint16_t> small(noisy.begin(), noisy.begin() + 300);
  for (const std::vector<std::uint16_t>* px : {&noisy, &flat, &small, &noisy, &small, &flat}) {
    const std::size_t size = varox::detail::blosc_compress_reusing(px->data(), px->size(), &scratch);
    ASSERT_GT(size, 0u);
    ASSERT_LE(size, scratch.size());
    std::vector<std::uint16_t> out(px->size());
    ASSERT_TRUE(varox::detail::blosc_decompress_pixels(scratch.data(), size, out.data(), out.size()));
    EXPECT_EQ(out, *px);
  }
}

}  // namespace
