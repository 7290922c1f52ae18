// Frame pipeline pieces: file-name templates, file formats, runs and their
// directories, capture of N frames, and files that appear only whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "consumer_thread.h"
#include "fake_camera.h"
#include "frame_pipeline.h"
#include "image_writer.h"
#include "varox/eq_data.h"
#include "varox/frame.h"

namespace fs = std::filesystem;
using fake::FakeCamera;
using fake::TempDir;

namespace {

struct Fixture {
  Fixture() : cam("PIPECAM", 8, 4) {
    varox::Server::instance().set_data_dir(dir.path());
    cam.online();
  }
  ~Fixture() { varox::Server::instance().set_data_dir(""); }
  // One readout: the frame counter moves on and the image is handed to the file service.
  void frame() {
    cam.frame_counter_.set_value(cam.frame_counter_.value() + 1);
    ASSERT_EQ(cam.camera_write_image_to_file(8, 4, 2, cam.image_buf, nullptr), 0);
  }
  int write(D_fct& p, const std::string& text) { return fake::client_write(p, text, &cam); }
  int write(D_fct& p, int v) {
    EqData in, out;
    in.set(v);
    p.set(nullptr, &in, &out, &cam);
    return out.error();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
  FakeCamera cam;
};

}  // namespace

TEST(FileName, TemplatesThatStayInsideTheDataDirectory) {
  Fixture f;
  const struct {
    const char* tmpl;
    bool ok;
  } cases[] = {
      {"run{run}/{location}_{frame}_{utc}", true},
      {"{location}/{start}/{index}-{event}", true},
      {"plain", true},
      {"", false},
      {"/etc/passwd", false},
      {"../{frame}", false},
      {"a/../../b", false},
      {"a//b", false},
      {"a/./b", false},
      {"run{run}/", false},
      {"{nosuch}", false},
      {"{frame", false},
      {"frame}", false},
      {"a\\b", false},
      {"a\nb", false},
  };
  // All cases write to the same camera in order, so a refused template must leave the previous
  // value alone. "plain" is the last accepted case and has to survive the twelve refusals after
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(f.write(f.cam.file_name_, c.tmpl) == 0, c.ok);
  }
  EXPECT_EQ(f.cam.file_name_.value(), "plain");  // the last accepted one
  std::string why;
  // The configuration path takes the value with its quotes and must refuse what a write refuses,
  // naming the offending part in the message.
  EXPECT_FALSE(f.cam.file_name_.read_config("\"../x\"", &why));
  EXPECT_NE(why.find(".."), std::string::npos) << why;
}

TEST(FileName, FieldsAndRunsGiveTheFilesTheirPlaces) {
  Fixture f;
  ASSERT_EQ(f.write(f.cam.file_name_, "r{run}/{location}-{frame}-{index}"), 0);
  f.frame();
  f.frame();
  // Going back from 2 to 0 makes the next readout frame 1 of a new run. {run} then gives 0002 and
  // {index} restarts at 00000001, so the third file cannot collide with the first.
  f.cam.frame_counter_.set_value(0);  // acquisition off: the run ends
  f.frame();
  ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
  EXPECT_EQ(f.files(), (std::vector<std::string>{"PIPECAM/r0001/PIPECAM-00000001-00000001.tiff",
                                                 "PIPECAM/r0001/PIPECAM-00000002-00000002.tiff",
                                                 "PIPECAM/r0002/PIPECAM-00000001-00000001.tiff"}));
  EXPECT_EQ(f.cam.run_number_.value(), 2);
  EXPECT_EQ(f.cam.frames_written_.value(), 3);
}

TEST(FileName, RunNumbersGoOnFromTheDirectory) {
  Fixture f;
  // An empty directory is enough: the camera has no run of its own yet, so 42 can only come from
  // the 41 in this name plus one.
  fs::create_directories(f.dir.path() + "/PIPECAM/run0041");
  f.frame();
  ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
  EXPECT_EQ(f.cam.run_number_.value(), 42);
  EXPECT_EQ(fs::path(f.cam.last_image_file()).parent_path().filename(), "run0042");
}

TEST(FileFormat, UnknownFormatsAreRefused) {
  Fixture f;
  EXPECT_EQ(f.cam.file_format_.value(), "tiff");
  EXPECT_EQ(f.write(f.cam.file_format_, "bmp"), ill_parameter);
  EXPECT_EQ(f.write(f.cam.file_format_, "tiff"), 0);
  std::string why;
  EXPECT_FALSE(f.cam.file_format_.read_config("\"nosuchformat\"", &why));
  EXPECT_NE(why.find("known: "), std::string::npos) << why;
  EXPECT_NE(why.find("tiff"), std::string::npos) << why;
  EXPECT_EQ(f.cam.file_format_.value(), "tiff");
}

// CAPTURE.COUNT: asks for every frame and switches acquisition on, writes
// exactly N frames, stops the acquisition with the last, and is done only
// once the run's file has its final name; SAVE.IMAGE is not touched. The
// ledger then tells what happened, with the files by their final names.
TEST(Capture, ExactlyNFramesThenDoneWithItsLedger) {
  const char* formats[] = {"tiff", "hdf5", "fits-cube"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    Fixture f;
    f.cam.save_files_.set_value(0);
    ASSERT_EQ(f.write(f.cam.file_format_, format), 0);
    EXPECT_EQ(f.cam.capture_done_.value(), 1);
    ASSERT_EQ(f.write(f.cam.capture_count_, 3), 0);
    EXPECT_EQ(f.cam.start_.value(), 1);
    EXPECT_EQ(f.cam.save_image_.value(), 1);  // every frame handed over
    EXPECT_EQ(f.cam.capture_done_.value(), 0);
    for (int i = 0; i < 2; ++i) f.frame();
    EXPECT_EQ(f.cam.start_.value(), 1);
    f.frame();
    EXPECT_EQ(f.cam.start_.value(), 0);  // the third frame stops the acquisition
    f.frame();                           // one more readout before it stops: not written
    ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
    EXPECT_EQ(f.cam.capture_done_.value(), 0);  // the run is still open: its file may not be in place
    f.cam.frame_counter_.set_value(0);          // acquisition off: the run ends
    for (int i = 0; i < 1000 && f.cam.capture_done_.value() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(f.cam.capture_done_.value(), 1);
    const nlohmann::json ledger = nlohmann::json::parse(f.cam.capture_ledger_.value());
    EXPECT_EQ(ledger["frames_requested"], 3);
    EXPECT_EQ(ledger["frames_acquired"], 3);
    EXPECT_EQ(ledger["frames_written"], 3);
    EXPECT_EQ(ledger["frames_dropped"], 0);
    EXPECT_EQ(ledger["run"], f.cam.run_number_.value());
    EXPECT_EQ(ledger["consumers"]["stream"]["on"], false);
    std::vector<std::string> listed;
    for (const auto& p : ledger["files"]) {
      listed.push_back(fs::relative(p.get<std::string>(), f.dir.path()).string());
      EXPECT_TRUE(fs::is_regular_file(p.get<std::string>())) << p;
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, f.files());  // every file, none with a temporary name
    EXPECT_EQ(listed.size(), std::string(format) == "tiff" ? 3u : 1u);
    EXPECT_EQ(f.cam.save_files_.value(), 0);
    EXPECT_EQ(f.cam.save_image_.value(), 0);  // no consumer of every frame left
    EXPECT_EQ(f.write(f.cam.capture_ledger_, "x"), not_writable);
  }
}

// The camera is asked for every frame exactly while a consumer of every
// frame is on, however often each is switched (what asks is read for every
// frame without a lock, and again only after it was stored).
TEST(EveryFrame, AskedForWhileAnyConsumerOfEveryFrameIsOn) {
  Fixture f;
  f.cam.save_files_.set_value(0);
  const struct {
    const char* what;
    std::function<void()> change;
    int expect;
  } steps[] = {
      {"nothing on", [] {}, 0},
      {"stream on", [&] { f.cam.stream_endpoint_.set_value("inproc://every-frame"); }, 1},
      {"stream off", [&] { f.cam.stream_endpoint_.set_value(""); }, 0},
      {"stream on again", [&] { f.cam.stream_endpoint_.set_value("inproc://every-frame-2"); }, 1},
      {"files too", [&] { f.cam.save_files_.set_value(1); }, 1},
      {"stream off, files on", [&] { f.cam.stream_endpoint_.set_value(""); }, 1},
      {"files off", [&] { f.cam.save_files_.set_value(0); }, 0},
      {"a capture", [&] { ASSERT_EQ(f.write(f.cam.capture_count_, 1), 0); }, 1},
      {"its frame", [&] { f.frame(); }, 1},  // its frame may still be in the writer's queue
      {"the capture done",
       [&] {
         ASSERT_TRUE(f.cam.wait_files_written(3600 * 1000));
         f.cam.frame_counter_.set_value(0);
         ASSERT_TRUE(fake::eventually([&] { return f.cam.capture_done_.value() == 1; }));
       },
       0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(f.cam.save_image_.value(), step.expect);
    f.frame();  // a frame handed over follows the same switches
  }
}

TEST(Capture, NegativeCountsAreRefused) {
  Fixture f;
  EXPECT_EQ(f.write(f.cam.capture_count_, -1), ill_parameter);
}

TEST(Placement, AFileAppearsOnlyWholeAndNeverReplacesAnother) {
  TempDir dir;
  const std::string path = dir.path() + "/sub/x.dat";
  std::string error;
  {
    // The inner scope matters: leaving it without commit() runs the destructor, which must remove
    // the partly written file.
    varox::detail::PlacedFile f(path, false);
    ASSERT_TRUE(f.open(&error)) << error;
    ASSERT_TRUE(f.write_all("abc", 3, &error));
    EXPECT_FALSE(fs::exists(path));  // not under its name while written
  }
  EXPECT_TRUE(fs::is_empty(dir.path() + "/sub"));  // not committed: gone
  // The first round finds the name free and gets x.dat; the second finds it taken and must move on
  // to x_1.dat, leaving the first file in place.
  for (int i = 0; i < 2; ++i) {
    varox::detail::PlacedFile f(path, false);
    ASSERT_TRUE(f.open(&error) && f.write_all("abc", 3, &error) && f.commit(&error)) << error;
    EXPECT_EQ(f.final_path(), i == 0 ? path : dir.path() + "/sub/x_1.dat");
  }
  EXPECT_EQ(fs::file_size(path), 3u);
}

// Queues and the pool are bounded in bytes: small frames queue deep, large
// ones shallow, a full consumer loses frames the others still get, and what
// a consumer held returns when it lets go.
namespace {

std::shared_ptr<varox::Frame> frame_of(varox::detail::FramePool& pool, std::size_t pixels) {
  std::shared_ptr<varox::Frame> f = pool.acquire(pixels);
  if (f) f->pixels.assign(pixels, 7);
  return f;
}

}  // namespace

TEST(FrameBudget, QueuesHoldBytesNotFrames) {
  using varox::detail::frame_overhead_bytes;
  const std::size_t budget = 1 << 20;
  const struct {
    std::size_t pixels, expect_queued, pushed;
  } cases[] = {
      {1024, budget / (2048 + frame_overhead_bytes), 1000},           // spectra: hundreds
      {64 * 1024, budget / (128 * 1024 + frame_overhead_bytes), 50},  // 7 frames of 128 KiB
      {1024 * 1024, 1, 5},                                            // larger than the budget: one at a time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixels);
    varox::detail::FramePool pool(std::size_t{64} << 20);
    varox::detail::FrameQueue q("test", budget);
    std::size_t queued = 0;
    for (std::size_t i = 0; i < c.pushed; ++i) queued += q.push(frame_of(pool, c.pixels)) ? 1 : 0;
    EXPECT_EQ(queued, c.expect_queued);
    EXPECT_EQ(q.lost(), c.pushed - queued);
    EXPECT_LE(q.bytes(), std::max(budget, c.pixels * 2 + frame_overhead_bytes));
    // Taking one out makes room for one more.
    ASSERT_NE(q.pop(0), nullptr);
    q.done();
    EXPECT_TRUE(q.push(frame_of(pool, c.pixels)));
  }
}

TEST(FrameBudget, AStalledConsumerLosesWhatAnotherStillGets) {
  varox::detail::FramePipeline pipe(std::size_t{64} << 20);
  auto stalled = std::make_shared<varox::detail::FrameQueue>("stalled", 256 * 1024);
  auto reader = std::make_shared<varox::detail::FrameQueue>("reader", 256 * 1024);
  pipe.add_consumer(stalled);
  pipe.add_consumer(reader);
  int got = 0;
  for (int i = 0; i < 1000; ++i) {
    std::shared_ptr<const varox::Frame> f = frame_of(pipe.pool(), 16 * 1024);
    ASSERT_NE(f, nullptr) << i;
    pipe.publish(f);
    f.reset();
    while (auto g = reader->pop(0)) {
      ++got;
      g.reset();
      reader->done();
    }
  }
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(reader->lost(), 0u);
  EXPECT_EQ(stalled->lost() + stalled->depth(), 1000u);
  EXPECT_LE(stalled->bytes(), 256u * 1024);
  // The pool holds no more than the stalled queue does; once it goes, nothing.
  EXPECT_EQ(pipe.pool().bytes_out(), stalled->bytes());
  pipe.remove_consumer(stalled.get());
  stalled.reset();
  EXPECT_EQ(pipe.pool().bytes_out(), 0u);
}

TEST(FrameBudget, ThePoolRefusesBeyondItsBytesAndFrameCount) {
  varox::detail::FramePool pool(1 << 20);
  std::vector<std::shared_ptr<varox::Frame>> held;
  while (auto f = pool.acquire(64 * 1024)) held.push_back(f);
  EXPECT_EQ(held.size(), (1u << 20) / (128 * 1024 + varox::detail::frame_overhead_bytes));
  EXPECT_LE(pool.bytes_out(), 1u << 20);
  held.pop_back();
  EXPECT_NE(pool.acquire(64 * 1024), nullptr);  // the freed one is taken again
  held.clear();
  EXPECT_EQ(pool.bytes_out(), 0u);
  pool.set_max_frames(2);
  auto a = pool.acquire(8), b = pool.acquire(8);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(pool.acquire(8), nullptr);
}

// A consumer's thread takes what is queued in batches, in order, gives the
// room back, and once stopped still hands over what the queue held.
TEST(ConsumerThread, EveryFrameInOrderThenTheRestAtStop) {
  varox::detail::FramePool pool(std::size_t{64} << 20);
  auto q = std::make_shared<varox::detail::FrameQueue>("consumer", std::size_t{1} << 20);
  std::mutex mx;
  std::vector<std::uint32_t> got;
  std::atomic<bool> hold{false};
  std::atomic<int> idles{0}, ends{0};
  varox::detail::ConsumerThread t("test_consumer", 20, q,
                                  {nullptr,
                                   [&](std::shared_ptr<const varox::Frame> f) {
                                     while (hold.load()) std::this_thread::yield();
                                     std::lock_guard<std::mutex> lk(mx);
                                     got.push_back(f->meta.frame);
                                   },
                                   [&] { ++idles; }, [&] { ++ends; }});
  auto push = [&](std::uint32_t n) {
    auto f = frame_of(pool, 256);
    f->meta.frame = n;
    return q->push(std::move(f));
  };
  for (std::uint32_t i = 1; i <= 50; ++i) ASSERT_TRUE(push(i));  // queued before it runs
  ASSERT_TRUE(t.start());
  for (std::uint32_t i = 51; i <= 300; ++i) ASSERT_TRUE(push(i));
  ASSERT_TRUE(q->wait_idle(3600 * 1000));
  EXPECT_EQ(q->bytes(), 0u);
  EXPECT_TRUE(fake::eventually([&] { return idles.load() > 0; }));
  hold = true;  // frames left in the queue when it stops
  for (std::uint32_t i = 301; i <= 320; ++i) ASSERT_TRUE(push(i));
  std::thread stopper([&] { t.stop(); });
  hold = false;
  stopper.join();
  EXPECT_FALSE(t.start());
  EXPECT_FALSE(push(321));  // closed: counted as lost
  EXPECT_EQ(q->lost(), 1u);
  EXPECT_EQ(ends.load(), 1);
  std::vector<std::uint32_t> want(320);
  std::iota(want.begin(), want.end(), 1u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(pool.frames_out(), 0u);
}
