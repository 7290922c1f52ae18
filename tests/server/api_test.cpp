// The HTTP API of a running camserver: reads, writes with their error
// replies, images, request admission and the web page files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <png.h>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <sstream>

#include "server_process.h"
#include "test_config.h"

using nlohmann::json;
using namespace servertest;
using ::testing::HasSubstr;

namespace {

// Starts a real camserver process for each test and drives it over HTTP, or through the camctl
// program, checking replies, the server's standard error and written files. The fixture prepares a
// scratch directory, starts the server, learns its port and waits until the one location is
// online, so a test body begins with a running camera. CamctlTest reuses that server through the
// command line, while the trigger test starts its own with other camera settings. The camera
// acquires and applies settings in the background, so tests that depend on its progress poll with
// a bounded number of tries.
class ApiTest : public ::testing::Test {
 protected:
  // The order matters: configuration and web files exist before the process starts, the port is
  // known only after it runs, and the client needs the port. A failed ASSERT here makes gtest skip
  // the test body, so no test runs against a server that did not come up.
  void SetUp() override {
    dir_.write("camserver.conf", config_text(with(server_settings(), {{"web_dir", "\"web\""}})));
    std::filesystem::create_directories(dir_.file("web/sub"));
    dir_.write("web/index.html", "<html>camera</html>\n");
    dir_.write("web/sub/index.html", "<html>sub</html>\n");
    dir_.write("web/app.js", "console.log(1);\n");
    // This file really exists, so the 404 for it in ServesTheWebDirectoryOnly shows a refusal and
    // not just an absent file.
    dir_.write("web/.hidden", "hidden\n");
    dir_.write("secret.txt", "outside the web directory\n");
    // The link lies inside the web directory but its target lies outside. The web test asks for
    // the target both through this link and through parent paths, and looks for its text in the
    // replies.
    std::filesystem::create_symlink(dir_.file("secret.txt"), dir_.file("web/link.txt"));
    server_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"--config", dir_.file("camserver.conf")},
                                              ServerProcess::default_env(100));
    port_ = server_->wait_for_port();
    ASSERT_GT(port_, 0) << server_->err();
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Ten seconds for a reply leaves room for image requests with `after`, which the server holds
    // back until a newer image is published.
    cli_->set_read_timeout(10, 0);
    ASSERT_TRUE(wait_online()) << server_->err();
  }

  // Polls up to 2000 times with 5 ms between tries, so about ten seconds plus request time. No
  // reply or another status counts as not yet. Exactly one location must be listed; with a second
  // one configured this would time out. It returns false instead of failing so that the caller can
  // attach the server's error output.
  bool wait_online() {
    for (int i = 0; i < 2000; ++i) {
      auto r = cli_->Get("/api/locations");
      if (r && r->status == 200) {
        json j = json::parse(r->body);
        if (j.size() == 1 && j[0]["online"] == true) return true;
      }
      pause_ms(5);
    }
    return false;
  }

  // The checks are non-fatal because a function returning a value cannot use ASSERT. Without a
  // reply the result is a null JSON value; with an error status the parsed error object is
  // returned, so a later ["value"] gives null and the caller's comparison fails as well.
  json get_prop(const std::string& name) {
    auto r = cli_->Get(("/api/locations/CAM1/properties/" + name).c_str());
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  // Always declares the body as JSON, so the checks for a wrong content type call the client
  // directly. The extra headers let a test set its own Host or Origin.
  httplib::Result put(const std::string& path, const std::string& body, httplib::Headers h = {}) {
    return cli_->Put(path.c_str(), h, body, "application/json");
  }

  // Waits until the image endpoint has an image.
  httplib::Result wait_image(const std::string& format) {
    std::string path = "/api/locations/CAM1/image?format=" + format;
    for (int i = 0; i < 2000; ++i) {
      auto r = cli_->Get(path.c_str());
      if (r && r->status == 200) return r;
      pause_ms(5);
    }
    // After the last try one more request is returned whatever its outcome, so the caller's
    // assertion shows the real status and body.
    return cli_->Get(path.c_str());
  }

  // The authority under which the server is reached, used to build an Origin header that matches
  // it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Served: the properties the location has from its construction on (the
  // property set `--describe` lists), then the speed and gain tables the
  // camera created at bring-up, one property per entry.
  void expect_described_then_tables(const json& all, std::map<std::string, json>& by_name) {
    // 801 is the function code of CAM1, so the description is for the same kind of location that
    // the server runs.
    RunResult d = run_program(CAMSERVER_PATH, {"--describe", "801"});
    ASSERT_EQ(d.exit_code, 0);
    std::vector<std::string> described, served;
    std::istringstream rows(d.out);
    // Table rows start with "| `", three characters, and the name runs to the next backtick. For
    // "| `EXPOSURE` | ..." the closing backtick is at index 11, so 11 - 3 = 8 characters are
    // taken. Other lines of the output are ignored.
    for (std::string row; std::getline(rows, row);)
      if (row.rfind("| `", 0) == 0) described.push_back(row.substr(3, row.find('`', 3) - 3));
    for (const auto& p : all) served.push_back(p["name"].get<std::string>());
    // Needed before the next comparison: it builds a range of described.size() elements from
    // served, which must be at least that long. The comparison covers the order of the names too.
    ASSERT_GT(served.size(), described.size());
    EXPECT_EQ(std::vector<std::string>(served.begin(), served.begin() + static_cast<long>(described.size())),
              described);
    std::map<std::string, int> table_entries;  // HS, VS, PREAMGAIN -> entries served
    for (std::size_t i = described.size(); i < served.size(); ++i) {
      const std::string& n = served[i];
      // Splits a table name at its first digit: "HS0" has it at index 2, giving the prefix "HS".
      // The check after it requires digits up to the end, so something like "HS0X" would be
      // reported.
      std::size_t digits = n.find_first_of("0123456789");
      ASSERT_NE(digits, std::string::npos) << n;
      EXPECT_EQ(n.find_first_not_of("0123456789", digits), std::string::npos) << n;
      ++table_entries[n.substr(0, digits)];
      EXPECT_EQ(by_name[n]["kind"], "float_const") << n;
      EXPECT_TRUE(by_name[n]["value"].is_number()) << n;
      EXPECT_EQ(by_name[n]["writable"], false) << n;
    }
    EXPECT_EQ(table_entries["HS"], by_name["HS.NUM"]["value"].get<int>());
    EXPECT_EQ(table_entries["VS"], by_name["VS.NUM"]["value"].get<int>());
    EXPECT_EQ(table_entries["PREAMGAIN"], by_name["PREAMP.GAIN.NUM"]["value"].get<int>());
    // The three lookups above insert their keys even when no entry was served, so a size of 3
    // proves that no fourth prefix turned up. The missing entries themselves are caught by the
    // comparisons with the NUM properties.
    EXPECT_EQ(table_entries.size(), 3u);
    // The single-property address must give the same object as the list. This holds across two
    // requests because table entries are constants.
    EXPECT_EQ(get_prop("HS0"), by_name["HS0"]);
  }

  // A histogram has its samples as value; the acquisition fills IMGRATE.
  void expect_histogram_samples() {
    // Asks anew instead of using the list read earlier, as the histogram may still be empty
    // shortly after the camera comes online. The wait is bounded to 1000 tries, about five
    // seconds.
    json h;
    for (int i = 0; i < 1000; ++i) {
      h = get_prop("IMGRATE");
      if (!h["value"].empty()) break;
      pause_ms(5);
    }
    EXPECT_EQ(h["kind"], "spectrum");
    ASSERT_TRUE(h["value"].is_array());
    EXPECT_FALSE(h["value"].empty());
    EXPECT_TRUE(h["value"][0].is_number());
  }

  // Members are destroyed in reverse order: first the client, then the server object, and the
  // scratch directory last, so the directory outlives the process object that uses its files.
  ScratchDir dir_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(ApiTest, ListsLocationsAndPropertyObjects) {
  auto r = cli_->Get("/api/locations");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Compares the whole document, so an additional location or an additional field in the entry
  // fails here.
  EXPECT_EQ(json::parse(r->body), json::parse(R"([{"name": "CAM1", "fct_code": 801, "online": true}])"));

  r = cli_->Get("/api/locations/CAM1/properties");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json all = json::parse(r->body);
  ASSERT_TRUE(all.is_array());
  std::map<std::string, json> by_name;
  // The map gives access by name, while `all` keeps the served order that the helper below
  // compares.
  for (const auto& p : all) by_name[p["name"].get<std::string>()] = p;
  expect_described_then_tables(all, by_name);
  // A fatal assertion in a helper leaves only the helper. Without this check the test would go on
  // with a property list already known to be wrong.
  ASSERT_FALSE(HasFatalFailure());

  // A camera parameter: value in force, request and bounds.
  ASSERT_TRUE(by_name.count("EXPOSURE"));
  const json& e = by_name["EXPOSURE"];
  EXPECT_EQ(e["kind"], "cam_param_float");
  EXPECT_EQ(e["description"], "exposure in sec");
  EXPECT_DOUBLE_EQ(e["value"].get<double>(), 0.05);
  EXPECT_DOUBLE_EQ(e["requested"].get<double>(), 0.05);
  EXPECT_TRUE(e.contains("min") && e.contains("max"));
  EXPECT_EQ(e["writable"], true);

  // Read-only values, texts, records and histograms.
  EXPECT_EQ(by_name["TEMP.RB"]["writable"], false);
  // Only properties that are set through a request carry "requested"; a client can tell from its
  // absence that the value is all there is.
  EXPECT_FALSE(by_name["TEMP.RB"].contains("requested"));
  EXPECT_TRUE(by_name["ERROR.TEXT"]["value"].is_string());
  EXPECT_TRUE(by_name["SHUTTER"]["value"].is_array());
  EXPECT_EQ(by_name["SHUTTER"]["value"].size(), 4u);
  EXPECT_EQ(by_name["MAX.WIDTH"]["value"], 512);
  expect_histogram_samples();
}

// Sends one faulty write after another and compares the watched properties before and after.
// Unknown names give 404, read-only properties 403, bad values or bodies 400, and a body not
// declared as JSON 415.
TEST_F(ApiTest, RefusedWritesReplyWithTheirErrorAndChangeNothing) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::string p = "/api/locations/CAM1/properties/";
  // The bounds of HBIN are 1 to 64, so 65 and 0 lie just outside. 64.5 is refused too, although
  // dropping the fraction would give 64: the number is checked as sent. 5000000000 does not fit 32
  // bits, and 1e300 exceeds the single-precision range of about 3.4e38. The shutter rows cover a
  // wrong length, a fractional element and an element out of range.
  const std::vector<Case> cases = {
      {"/api/locations/NOPE/properties/EXPOSURE", R"({"value": 0.1})", 404, "no location NOPE"},
      {p + "NO.SUCH", R"({"value": 1})", 404, "CAM1 has no property NO.SUCH"},
      {p + "TEMP.RB", R"({"value": 1.5})", 403, "TEMP.RB is read-only"},
      {p + "ERROR.CODE", R"({"value": 0})", 403, "ERROR.CODE is read-only"},
      {p + "ERROR.TEXT", R"({"value": "x"})", 403, "read-only"},
      {p + "IMGRATE", R"({"value": [1, 2]})", 403, "read-only"},
      {p + "EXPOSURE", R"({"value": "fast"})", 400, "takes a number"},
      {p + "EXPOSURE", R"({"value": [0.1]})", 400, "takes a number"},
      {p + "INIT.PATH", R"({"value": 12})", 400, "takes a string"},
      {p + "SHUTTER", R"({"value": [1, 0, 10]})", 400, "four integers"},
      {p + "SHUTTER", R"({"value": [1, 0, 10, 1.5]})", 400, "four integers"},
      {p + "SHUTTER", R"({"value": [1, 9, 10, 10]})", 400, "out of bounds"},
      {p + "HBIN", R"({"value": 65})", 400, "out of bounds"},
      {p + "HBIN", R"({"value": 0})", 400, "out of bounds"},
      {p + "HBIN", R"({"value": 64.5})", 400, "out of bounds"},
      {p + "EXPOSURE", R"({"value": -0.5})", 400, "out of bounds"},
      {p + "SCALE.X.ON", R"({"value": 5000000000})", 400, "out of bounds"},
      {p + "SCALE.X", R"({"value": 1e300})", 400, "out of bounds"},
      {p + "EXPOSURE", R"({"value": 0.1)", 400, "not valid JSON"},
      {p + "EXPOSURE", R"({"val": 0.1})", 400, "{\"value\": ...}"},
      {p + "EXPOSURE", R"([0.1])", 400, "{\"value\": ...}"},
  };
  const std::vector<std::string> watched = {"EXPOSURE", "INIT.PATH", "SHUTTER", "HBIN", "SCALE.X.ON", "SCALE.X"};
  // Takes the value and the request of each watched property, with null where there is no request.
  // Looking at the value alone would miss a refused write that still changed the request and took
  // effect in a later settings cycle.
  auto snapshot = [&] {
    std::map<std::string, std::pair<json, json>> s;
    for (const auto& n : watched) {
      json j = get_prop(n);
      s[n] = {j["value"], j.contains("requested") ? j["requested"] : json()};
    }
    return s;
  };
  auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = put(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // With exceptions turned off a malformed reply becomes a discarded value, which is not an
    // object, so the next line reports the body instead of the test ending in an exception.
    json j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    ASSERT_TRUE(j.contains("error")) << r->body;
    EXPECT_THAT(j["error"].get<std::string>(), HasSubstr(c.error));
  }
  EXPECT_EQ(snapshot(), before);
  // The error output is searched from the server's start on, so this holds only while no accepted
  // write precedes it in this test.
  EXPECT_THAT(server_->err(), ::testing::Not(HasSubstr("changed from")));

  // A body that is not declared as JSON is refused as such.
  auto r = cli_->Put((p + "EXPOSURE").c_str(), R"({"value": 0.1})", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);

  // Several at once: one refusal and nothing is written.
  const std::vector<Case> together = {
      {"/api/locations/CAM1/properties", R"({"HBIN": 2, "EXPOSURE": "fast"})", 400, "(nothing written)"},
      {"/api/locations/CAM1/properties", R"({"HBIN": 2, "TEMP.RB": 1})", 403, "TEMP.RB is read-only"},
      {"/api/locations/CAM1/properties", R"({"HBIN": 2, "NO.SUCH": 1})", 404, "CAM1 has no property NO.SUCH"},
      {"/api/locations/NOPE/properties", R"({"HBIN": 2})", 404, "no location NOPE"},
      {"/api/locations/CAM1/properties", R"({"HBIN": 2)", 400, "not valid JSON"},
      {"/api/locations/CAM1/properties", R"([2])", 400, "naming at least one property"},
      {"/api/locations/CAM1/properties", R"({})", 400, "naming at least one property"},
  };
  // Most of these bodies pair an acceptable HBIN with something faulty. HBIN staying as it was in
  // the snapshot shows that the valid part is not written when another part is refused.
  for (const auto& c : together) {
    SCOPED_TRACE("PATCH " + c.path + " " + c.body);
    auto w = cli_->Patch(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, c.status);
    EXPECT_THAT(json::parse(w->body, nullptr, false).value("error", std::string()), HasSubstr(c.error)) << w->body;
  }
  EXPECT_EQ(snapshot(), before);
  r = cli_->Patch("/api/locations/CAM1/properties", R"({"HBIN": 2})", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
}

// Follows accepted writes from the reply to the change log. A camera parameter answers with its
// new request and takes the value later, while plain numbers and texts show the new value in the
// reply.
TEST_F(ApiTest, AcceptedWritesLandInTheRequestAndAreLogged) {
  auto r = put("/api/locations/CAM1/properties/EXPOSURE", R"({"value": 0.1})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json j = json::parse(r->body);
  EXPECT_EQ(j["name"], "EXPOSURE");
  // Only the request is checked here; the value in force may still be 0.05 until the settings
  // cycle has run.
  EXPECT_DOUBLE_EQ(j["requested"].get<double>(), 0.1);

  // The settings cycle applies the request.
  bool applied = false;
  for (int i = 0; i < 2000 && !applied; ++i) {
    // An exact comparison is enough, since the JSON number 0.1 and the literal become the same
    // double. A value served with rounding noise would never match and the loop would run out.
    applied = get_prop("EXPOSURE")["value"].get<double>() == 0.1;
    if (!applied) pause_ms(5);
  }
  EXPECT_TRUE(applied);

  // Integer property written with a JSON float: truncated toward zero.
  r = put("/api/locations/CAM1/properties/SCALE.X.ON", R"({"value": 2.9})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // 2.9 becomes 2, not 3. The conversion follows a bounds check on the number as sent, which is
  // why 64.5 for HBIN is refused in the test above.
  EXPECT_EQ(json::parse(r->body)["value"], 2);

  // Record and text.
  r = put("/api/locations/CAM1/properties/SHUTTER", R"({"value": [1, 0, 20, 30]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["requested"], json::parse("[1, 0, 20, 30]"));
  r = put("/api/locations/CAM1/properties/ROIS", R"({"value": "1 1 10 10"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["value"], "1 1 10 10");

  // Each accepted write has its change-log line naming the client.
  std::string err = server_->err();
  // The log writes floating-point values in exponent form, so 0.05 appears as 5.000000e-02. The
  // pattern ends with the colon after the address, so it does not depend on what follows there.
  EXPECT_THAT(err, HasSubstr("CAM1 EXPOSURE changed from 5.000000e-02 to 1.000000e-01 by api@127.0.0.1:"));
  EXPECT_THAT(err, HasSubstr("CAM1 SCALE.X.ON changed from 0 to 2 by api@127.0.0.1:"));
  EXPECT_THAT(err, HasSubstr("CAM1 SHUTTER changed from"));
  EXPECT_THAT(err, HasSubstr("CAM1 ROIS changed from \"\" to \"1 1 10 10\" by api@127.0.0.1:"));
}

TEST_F(ApiTest, NewestImageAsRawAndPng) {
  auto raw = wait_image("raw");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->status, 200) << raw->body;
  int w = std::stoi(raw->get_header_value("X-Width"));
  int h = std::stoi(raw->get_header_value("X-Height"));
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 512);
  EXPECT_GT(std::stoul(raw->get_header_value("X-Frame")), 0u);
  // 512 * 512 pixels of two bytes make 524288 bytes. The cast applies to w first, so the product
  // is computed in size_t.
  ASSERT_EQ(raw->body.size(), static_cast<std::size_t>(w) * h * 2);
  // The simulator stamps each frame: pixel 2 is 0xA5A5 ^ pixel 0 ^ pixel 1
  // (little-endian samples).
  auto px = [&](std::size_t i) {
    // Each byte goes through unsigned char first: a plain char may be signed, and 0xA5 would then
    // become negative and set all upper bits. Bytes 0x34, 0x12 give 0x1234.
    return static_cast<unsigned>(static_cast<unsigned char>(raw->body[2 * i]) |
                                 (static_cast<unsigned char>(raw->body[2 * i + 1]) << 8));
  };
  EXPECT_EQ(px(2), (0xA5A5u ^ px(0) ^ px(1)) & 0xffffu);

  // This may be a later frame than the raw one, so the pixels of the two are not compared; each
  // image is checked by the stamp it carries itself.
  auto png = wait_image("png");
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // The simplified libpng interface needs a zeroed structure with the version set. This call fills
  // in size and format from the file, so the format flags must be checked before the format is
  // overwritten below with the wanted output layout.
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png->body.data(), png->body.size()));
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.height, 512u);
  EXPECT_EQ(img.format & PNG_FORMAT_FLAG_LINEAR, PNG_FORMAT_FLAG_LINEAR);  // 16-bit samples
  EXPECT_EQ(img.format & PNG_FORMAT_FLAG_COLOR, 0u);                       // greyscale
  img.format = PNG_FORMAT_LINEAR_Y;
  // PNG_IMAGE_SIZE counts bytes, here 524288, and the buffer holds 16-bit samples, hence half as
  // many elements: 262144. The row stride of 0 in the next call means rows without gaps, which
  // fits this buffer.
  std::vector<png_uint_16> pix(PNG_IMAGE_SIZE(img) / 2);
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, pix.data(), 0, nullptr));
  // The linear read-back applies no gamma to 16-bit greyscale stored linear, so
  // the frame stamp survives as well.
  EXPECT_EQ(pix[2], static_cast<png_uint_16>(0xA5A5u ^ pix[0] ^ pix[1]));

  auto bad = cli_->Get("/api/locations/CAM1/image?format=jpeg");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  bad = cli_->Get("/api/locations/NOPE/image");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 404);
}

// X-Seq numbers the published images; `after` waits for one newer than the
// client's, and a number the server has not reached (an earlier run's) gets
// the newest at once.
// The live image says whether the software correction made it: raw until the
// live view takes corrected images (CORR.USE live) and a dark is there.
TEST_F(ApiTest, TheLiveImageSaysWhetherTheSoftwareCorrectionMadeIt) {
  auto raw = wait_image("raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get_header_value("X-Corrected"), "0");
  // Asks for a dark of 2 frames, selects corrected images for the live view and switches the
  // correction on. The values are pasted into the body as JSON text, so "live" brings its own
  // quotes and the numbers have none.
  for (const auto& [name, value] : {std::pair{"CORR.DARK.TAKE", "2"}, {"CORR.USE", "\"live\""}, {"CORR.ON", "1"}}) {
    auto r = put(std::string("/api/locations/CAM1/properties/") + name, std::string(R"({"value": )") + value + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << name << ": " << r->body;
  }
  std::string corrected;
  // Taking the dark needs further frames, so images stay uncorrected for a while. The string keeps
  // the header last read and is empty if no image came, which the check below then shows.
  for (int i = 0; i < 2000 && corrected != "1"; ++i, pause_ms(5)) {
    auto r = cli_->Get("/api/locations/CAM1/image?format=raw");
    if (r && r->status == 200) corrected = r->get_header_value("X-Corrected");
  }
  EXPECT_EQ(corrected, "1") << get_prop("CORR.STATE").dump();
  // rfind with position 0 matches only at the start, so this is a prefix test; text after the
  // prefix may vary. The 2 in it is the number written to CORR.DARK.TAKE.
  EXPECT_EQ(get_prop("CORR.STATE")["value"].get<std::string>().rfind("applied: less the dark of 2 frames", 0), 0u);
}

TEST_F(ApiTest, ImageSequenceAndWaitingForANewerImage) {
  auto first = wait_image("raw");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  ASSERT_TRUE(first->has_header("X-Seq"));
  // Read as unsigned 64-bit, the range the server accepts for `after`, as the limits tried further
  // down show.
  const unsigned long long seq = std::stoull(first->get_header_value("X-Seq"));
  EXPECT_GT(seq, 0u);
  const long frame = std::stol(first->get_header_value("X-Frame"));

  for (const std::string format : {"raw", "png"}) {
    SCOPED_TRACE(format);
    // Both rounds wait on the same number, so the second may be answered at once with an image
    // already published. The checks therefore ask for a newer image than the first, not for the
    // very next one.
    auto r = cli_->Get(("/api/locations/CAM1/image?format=" + format + "&after=" + std::to_string(seq)).c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_GT(std::stoull(r->get_header_value("X-Seq")), seq);
    EXPECT_GT(std::stol(r->get_header_value("X-Frame")), frame);
    EXPECT_FALSE(r->body.empty());
  }

  // 18446744073709551615 is 2^64 - 1, the largest number that is accepted. The server has not
  // reached it, so the reply must be the newest image with a smaller number instead of a long
  // wait.
  auto stale = cli_->Get("/api/locations/CAM1/image?format=raw&after=18446744073709551615");
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->status, 200);
  EXPECT_LT(std::stoull(stale->get_header_value("X-Seq")), 18446744073709551615ull);

  // An empty value, a sign, trailing letters, a fraction and 2^64, one more than fits. Each must
  // be refused as a whole and not read up to its first unusable character.
  for (const char* bad : {"", "-1", "12x", "1.5", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    auto r = cli_->Get((std::string("/api/locations/CAM1/image?format=raw&after=") + bad).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(r->body, HasSubstr("after must be the publication number"));
  }
}

TEST_F(ApiTest, RequestsNamingAnotherHostAreRefused) {
  const std::string port = std::to_string(port_);
  // Any port but the server's own will do. The next one is taken, except after 65535, where 65536
  // would not be a port number.
  const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::string host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},       {"localhost:" + port, true},    {"LOCALHOST:" + port, true},
      {"evil.example:" + port, false},   {"evil.example", false},       {"127.0.0.1:" + other_port, false},
      {"127.0.0.1", false},              {"10.1.2.3:" + port, false},    {"127.0.0.1.evil.example:" + port, false},
      {"[::1]:" + port, false},          {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    for (const char* path : {"/api/locations", "/"}) {
      // A Host header given here takes the place of the one the client would add, while the
      // connection still goes to 127.0.0.1. The API and the web page are both tried, as the rule
      // covers both.
      auto r = cli_->Get(path, {{"Host", c.host}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status == 403, !c.accepted) << r->status;
    }
    // Every accepted case writes the same 3.5, so that is the value to be found when the write
    // with a foreign Origin is checked below.
    auto w = put("/api/locations/CAM1/properties/SCALE.X", R"({"value": 3.5})", {{"Host", c.host}});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, c.accepted ? 200 : 403);
    if (!c.accepted) {
      EXPECT_THAT(w->body, HasSubstr("Host header not accepted"));
    }
  }
  // Writes from a page of another origin are refused even with the right Host.
  auto w = put("/api/locations/CAM1/properties/SCALE.X", R"({"value": 7})", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 403);
  EXPECT_EQ(get_prop("SCALE.X")["value"], 3.5);
  // The same write with the server's own origin goes through, so the refusal above came from the
  // Origin header and not from the value.
  w = put("/api/locations/CAM1/properties/SCALE.X", R"({"value": 7})", {{"Origin", "http://" + host()}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 200);
}

TEST_F(ApiTest, ServesTheWebDirectoryOnly) {
  auto r = cli_->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<html>camera</html>\n");
  EXPECT_THAT(r->get_header_value("Content-Type"), HasSubstr("text/html"));
  // A directory address is answered with the index.html in that directory, below the top level as
  // well.
  r = cli_->Get("/sub/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<html>sub</html>\n");
  r = cli_->Get("/app.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->get_header_value("Content-Type"), HasSubstr("javascript"));

  // Tries the way out of the directory plainly, percent-encoded and behind an existing
  // subdirectory, then the dot file, the link, an absent file and an unknown API address. All
  // answer 404 alike, so a reply does not tell a withheld file from one that does not exist.
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/../../secret.txt", "/.hidden", "/link.txt",
                           "/missing.html", "/api/unknown"}) {
    SCOPED_TRACE(path);
    r = cli_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("outside the web directory")));
  }
}

// External trigger mode: each trigger through the API gives one image.
TEST(ApiTrigger, EachTriggerGivesOneImage) {
  // Does not use the fixture, whose camera keeps producing images by itself; here an image may
  // come only from a trigger. The area is set to end at 64 in both directions, so frames are
  // small.
  ScratchDir dir;
  dir.write("camserver.conf",
            config_text(server_settings(), with(camera_settings(), {{"TRIGGER.MODE", "1"},
                                                                    {"NO.TRIGGER.HOLD", "1"},
                                                                    {"X.END", "64"},
                                                                    {"Y.END", "64"},
                                                                    {"COOLER.ON", "0"}})));
  ServerProcess srv(dir, {"--config", dir.file("camserver.conf")}, ServerProcess::default_env(10));
  int port = srv.wait_for_port();
  ASSERT_GT(port, 0) << srv.err();
  httplib::Client cli("127.0.0.1", port);
  // Returns 0 while there is no image, so the loop below also works before the first one: with
  // last at 0 the first trigger must give frame 1.
  auto frame = [&]() -> long {
    auto r = cli.Get("/api/locations/CAM1/image?format=raw");
    if (!r || r->status != 200) return 0;
    return std::stol(r->get_header_value("X-Frame"));
  };
  // Wait for bring-up, then switch acquisition on (the trigger mode setter leaves it off).
  bool online = false;
  for (int i = 0; i < 2000 && !online; ++i) {
    auto r = cli.Get("/api/locations/CAM1/properties/STS");
    // Takes bit 8 of the status word as online: a value of 9 gives 9 & 8 = 8 and ends the wait, 7
    // gives 0 and continues it. A failed request counts as not yet.
    online = r && r->status == 200 && (json::parse(r->body)["value"].get<unsigned>() & 8u);
    if (!online) pause_ms(5);
  }
  ASSERT_TRUE(online) << srv.err();
  pause_ms(100);
  auto w = cli.Put("/api/locations/CAM1/properties/START", R"({"value": 1})", "application/json");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->status, 200) << w->body;
  pause_ms(200);

  long last = frame();
  // Each round first stays quiet for 200 ms and checks that the frame number stands still, then
  // fires and polls for up to 1000 tries. Polling ends at the first change, so a second image from
  // the same trigger is caught by the quiet check of the next round.
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("trigger " + std::to_string(n + 1));
    pause_ms(200);
    EXPECT_EQ(frame(), last) << "an image came without a trigger";
    auto t = cli.Post("/api/locations/CAM1/trigger", "", "application/json");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->status, 200) << t->body;
    long now = last;
    for (int i = 0; i < 1000 && now == last; ++i) {
      pause_ms(5);
      now = frame();
    }
    EXPECT_EQ(now, last + 1) << srv.err();
    last = now;
  }
  EXPECT_THAT(srv.err(), HasSubstr("CAM1 trigger fired by api@127.0.0.1:"));

  // Without a trigger no image is newer than the last one: a request waiting
  // for one ends after its bounded wait with 204 and the number it has.
  auto newest = cli.Get("/api/locations/CAM1/image?format=raw");
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->status, 200);
  // Kept as text, since it is only passed back in `after` and compared with the header of the
  // empty reply.
  const std::string seq = newest->get_header_value("X-Seq");
  auto none = cli.Get(("/api/locations/CAM1/image?format=raw&after=" + seq).c_str());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_TRUE(none->body.empty());
  EXPECT_EQ(none->get_header_value("X-Seq"), seq);

  auto r = cli.Post("/api/locations/NOPE/trigger", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// ---- camctl against the same server ----

class CamctlTest : public ApiTest {
 protected:
  RunResult camctl(std::vector<std::string> args) {
    // Puts the address of this test's server in front of the command, as the port differs from run
    // to run. The arguments are taken by value, so the caller's list, such as a case table, stays
    // unchanged.
    args.insert(args.begin(), {"--url", "http://127.0.0.1:" + std::to_string(port_)});
    return run_program(CAMCTL_PATH, args);
  }
};

// Runs the commands in sequence against one server, so later steps build on the settings left by
// earlier ones, such as X.START being 101 when it is set back to 1.
TEST_F(CamctlTest, ListGetSetWatchAndSnap) {
  auto r = camctl({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\nCAM1 +801 +yes\n"));

  r = camctl({"get", "CAM1", "EXPOSURE"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0.05\n");

  r = camctl({"set", "CAM1", "EXPOSURE", "0.2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without --wait the command returns once the request is taken, so the request is checked and
  // not the value in force.
  EXPECT_DOUBLE_EQ(get_prop("EXPOSURE")["requested"].get<double>(), 0.2);
  r = camctl({"set", "CAM1", "SHUTTER", "1", "0", "15", "15"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get_prop("SHUTTER")["requested"], json::parse("[1, 0, 15, 15]"));
  // The path contains a blank and must arrive as one value, unlike the four separate numbers of
  // SHUTTER above.
  r = camctl({"set", "CAM1", "INIT.PATH", "/opt/quorin sdk"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get_prop("INIT.PATH")["value"], "/opt/quorin sdk");

  // Several at once: in one request, answered together.
  r = camctl({"set", "--wait", "CAM1", "X.START=101", "X.END=300", "SHUTTER=1,0,20,20"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The lines come sorted by name, not in the order of the arguments. With --wait each line
  // appears as in force, so X.START can be read back as 101 right away.
  EXPECT_EQ(r.out, "SHUTTER = 1 0 20 20 (in force)\nX.END = 300 (in force)\nX.START = 101 (in force)\n");
  EXPECT_EQ(get_prop("X.START")["value"], 101);
  r = camctl({"set", "CAM1", "X.START=1", "X.END=512"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without --wait the line shows the request beside the value still in force.
  EXPECT_THAT(r.out, HasSubstr("X.START requested 1 (in force: 101)\n"));

  r = camctl({"watch", "--interval", "0.01", "--count", "3", "CAM1", "FRAME.COUNTER", "TEMP.RB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("([0-9:]+  FRAME\\.COUNTER=[0-9]+  TEMP\\.RB=-?[0-9.e+-]+\n){3}"));

  // Makes sure an image has been published before the snapshots, which would otherwise depend on
  // how fast the camera delivers.
  wait_image("raw");
  std::string file = dir_.file("snap.tiff");
  r = camctl({"snap", "CAM1", "-o", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string tiff = read_file(file);
  ASSERT_GT(tiff.size(), 512u * 512u * 2u);
  // "II" and 42, the code of the asterisk, mark a little-endian TIFF. The length 4 is given
  // because the string would otherwise end before the zero byte. The size check above leaves room
  // for the header beyond the 524288 pixel bytes.
  EXPECT_EQ(tiff.substr(0, 4), std::string("II*\0", 4));
  // The extension names the format.
  const std::string png = dir_.file("snap.png"), raw = dir_.file("snap.raw");
  ASSERT_EQ(camctl({"snap", "CAM1", "-o", png}).exit_code, 0);
  // The PNG signature begins with a byte that is not a letter, so the name starts at index 1.
  EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
  ASSERT_EQ(camctl({"snap", "CAM1", "-o", raw}).exit_code, 0);
  // The raw format is the samples alone, so the size must match exactly.
  EXPECT_EQ(read_file(raw).size(), 512u * 512u * 2u);
}

// The docs show camctl's own usage text, every command with it.
TEST_F(CamctlTest, DocsShowItsUsage) {
  RunResult r = run_program(CAMCTL_PATH, {"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string docs = read_file(DOCS_API_MD);
  // Includes the opening fence and its line end, so the text behind it starts with the first
  // character of the usage. The comparison runs up to the next fence and covers the last line end
  // too; any change to the usage text needs the same change in docs/api.md.
  const std::string intro = "`camctl --help` prints:\n\n```\n";
  const auto at = docs.find(intro);
  ASSERT_NE(at, std::string::npos) << "docs/api.md lacks the camctl usage block";
  const auto begin = at + intro.size();
  EXPECT_EQ(docs.substr(begin, docs.find("```", begin) - begin), r.out)
      << "docs/api.md: the camctl block is not `camctl --help`";
}

// The bounds the documentation gives for a camera that is up are the ones it has.
TEST_F(ApiTest, BoundsOnceUpAreTheDocumentedOnes) {
  const std::string preface = read_file(CONFIGURATION_PREFACE_MD);
  json exposure = get_prop("EXPOSURE");
  // The bounds are inserted as the JSON library prints them, so the documented row must spell the
  // numbers the same way: 0.1 would not match 0.10.
  const std::string row = "| `EXPOSURE` | " + exposure["min"].dump() + " … " + exposure["max"].dump() + " s |";
  EXPECT_THAT(preface, HasSubstr(row));
  const int width = get_prop("MAX.WIDTH")["value"].get<int>(), height = get_prop("MAX.HEIGHT")["value"].get<int>();
  EXPECT_EQ(get_prop("X.END")["max"], width);
  // The start may go up to one less than the end's limit, with a width of 512 up to 511, so a
  // valid end above it remains.
  EXPECT_EQ(get_prop("X.START")["max"], width - 1);
  EXPECT_EQ(get_prop("Y.END")["max"], height);
  EXPECT_EQ(get_prop("Y.START")["max"], height - 1);
  EXPECT_THAT(preface, HasSubstr("| `X.START`, `Y.START` | 1 … the sensor's width (height) − 1 |"));
}

TEST_F(CamctlTest, CaptureWritesExactlyNFramesAndWaitsForThem) {
  // The command must return only when the capture is finished and its files are written, as
  // everything below is checked without waiting.
  RunResult r = camctl({"capture", "CAM1", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("capture of 5 frames done"), std::string::npos) << r.out;
  // This capture's counts, not the server's, and its files, each in place.
  EXPECT_NE(r.out.find(": 5 acquired, 5 written, 0 dropped"), std::string::npos) << r.out;
  int files = 0;
  // The path starts 6 characters after the match, the length of "file: ", and ends before the line
  // break. With the match at 0 and the break at 12, 12 - 0 - 6 = 6 characters are taken. The next
  // search starts one further on, so the same match is not found again.
  for (std::size_t at = r.out.find("file: "); at != std::string::npos; at = r.out.find("file: ", at + 1)) {
    const std::string path = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    ++files;
  }
  EXPECT_EQ(files, 5) << r.out;  // TIFF: a file a frame
  EXPECT_EQ(camctl({"get", "CAM1", "CAPTURE.DONE"}).out, "1\n");
  EXPECT_EQ(camctl({"get", "CAM1", "START"}).out, "0\n");  // the capture switched the acquisition off
}

// Exit code 1 stands for a request that the server refused or that did not reach it, 2 for a
// command line that camctl does not accept. Messages go to standard error and standard output
// stays empty, so scripts do not take an error for a value.
TEST_F(CamctlTest, FailuresAndUsageErrorsHaveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The two rows with VBIN=2 differ in where they fail: HBIN=100 is well formed and refused by its
  // bounds, giving 1, while "=3" names no property and gives 2. The row without arguments still
  // passes --url, so it tests a missing command.
  const std::vector<Case> cases = {
      {{"set", "CAM1", "HBIN", "100"}, 1, "HBIN: 100 is out of bounds [1, 64]"},
      {{"set", "CAM1", "TEMP.RB", "3"}, 1, "TEMP.RB is read-only"},
      {{"set", "CAM1", "VBIN=2", "HBIN=100"}, 1, "HBIN: 100 is out of bounds [1, 64] (nothing written)"},
      {{"set", "CAM1", "VBIN=2", "=3"}, 2, "set: =3 is not PROP=VALUE"},
      {{"set", "CAM1", "EXPOSURE", "fast"}, 1, "EXPOSURE takes a number"},
      {{"get", "CAM1", "NO.SUCH"}, 1, "CAM1 has no property NO.SUCH"},
      {{"get", "NOPE", "EXPOSURE"}, 1, "no location NOPE"},
      {{"snap", "NOPE", "-o", "x.tiff"}, 1, "no location NOPE"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"get"}, 2, "get takes LOC and PROP"},
      {{"set", "CAM1", "EXPOSURE"}, 2, "set takes LOC, PROP and VALUE"},
      {{"snap", "CAM1"}, 2, "snap takes LOC and -o FILE.tiff"},
      {{"snap", "CAM1", "-o", "x.jpg"}, 2, "snap writes .tiff, .tif, .png or .raw files, not x.jpg"},
      {{"capture", "CAM1", "0"}, 2, "capture needs a positive number of frames"},
      {{"watch", "--count", "0", "CAM1", "X"}, 2, "--count needs a positive number"},
      {{}, 2, "no command given"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = camctl(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Calls the program directly because the helper would put this server's address in front. Port 1
  // is expected to have no listener, so the connection fails and the message must name the address
  // that was tried.
  auto r = run_program(CAMCTL_PATH, {"--url", "http://127.0.0.1:1", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot reach http://127.0.0.1:1"));
}

}  // namespace
