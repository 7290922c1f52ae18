// camctl: command-line client of the camera server's HTTP API.
//
// Exit status: 0 success, 1 failure (message on standard error), 2 usage error.

#include <tiffio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "varox/clock.h"

using namespace camctl;

namespace {

const char* const kUsage =
    "usage: camctl [--url URL] [--token-file FILE] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  list                         locations with their function code and state\n"
    "  get LOC [PROP]               value of a property (all properties without PROP)\n"
    "  set [--wait [--timeout S]] LOC PROP VALUE...\n"
    "                               write a property (four integers for a record); with\n"
    "                               --wait until the camera has it in force (exit 1 with\n"
    "                               the camera's reason when it withdraws it)\n"
    "  set [--wait [--timeout S]] LOC PROP=VALUE PROP=VALUE...\n"
    "                               write several properties together: all are refused\n"
    "                               when one is, and the camera applies them at once\n"
    "                               (a record as PROP=1,0,10,10)\n"
    "  watch [--interval S] [--count N] LOC [PROP...]\n"
    "                               follow the location's events: a line with the values\n"
    "                               whenever one of PROP changes (at most one every S\n"
    "                               seconds), every event without PROP\n"
    "  trigger LOC                  fire a software trigger\n"
    "  log [-f] [--after SEQ] LOC   the lines the location printed (-f: follow)\n"
    "  snap LOC -o FILE             newest image to a file whose extension names the\n"
    "                               format: .tiff/.tif (16-bit), .png, .raw (16-bit LE)\n"
    "  capture LOC N                write exactly N frames from now on, then stop; waits\n"
    "                               until they are written\n"
    "  stream [--pattern push|pub] [--count N] ENDPOINT\n"
    "                               follow a location's frame stream: a line per frame\n"
    "                               with the rate, the gaps and the losses\n"
    "\n"
    "options:\n"
    "  --url URL          server address (default $CAMCTL_URL, else\n"
    "                     http://127.0.0.1:$CAMSERVER_PORT, else http://127.0.0.1:8801)\n"
    "  --token-file FILE  file holding the access token for writes\n"
    "                     (default $CAMCTL_TOKEN_FILE)\n";

// The usage text spells out the same number, so a new default has to be entered in both places.
constexpr int kDefaultPort = 8801;

// Fields missing from an entry fall back to a blank name, code 0 and "no", so a sparse reply still
// prints a row.
int cmd_list(Api& api, const std::vector<std::string>& args) {
  if (!args.empty()) throw UsageError{"list takes no arguments"};
  json locs = api.get_json("/api/locations");
  std::printf("%-16s %-8s %s\n", "LOCATION", "FCT_CODE", "ONLINE");
  for (const auto& l : locs)
    std::printf("%-16s %-8d %s\n", l.value("name", "").c_str(), l.value("fct_code", 0),
                l.value("online", false) ? "yes" : "no");
  return kExitOk;
}

int cmd_get(Api& api, const std::vector<std::string>& args) {
  if (args.size() == 1) {
    json props = api.get_json("/api/locations/" + url_segment(args[0]) + "/properties");
    for (const auto& p : props) {
      // In the full list a spectrum is cut down to its sample count, for example "(1024 samples)",
      // so that a property stays on one line. Asked for by name, below, it is printed whole.
      std::string v = p.value("kind", "") == "spectrum" ? "(" + std::to_string(p["value"].size()) + " samples)"
                                                         : show(p["value"]);
      std::printf("%-24s %s\n", p.value("name", "").c_str(), v.c_str());
    }
    return kExitOk;
  }
  if (args.size() != 2) throw UsageError{"get takes LOC and PROP"};
  json p = api.get_json(property_path(args[0], args[1]));
  std::printf("%s\n", show(p["value"]).c_str());
  return kExitOk;
}

int cmd_set(Api& api, std::vector<std::string> args) {
  SetOptions opt;
  while (!args.empty() && (args[0] == "--wait" || args[0] == "--timeout")) {
    if (args[0] == "--wait") {
      opt.wait = true;
      args.erase(args.begin());
      continue;
    }
    auto t = args.size() > 1 ? parse_number(args[1]) : std::nullopt;
    if (!t || *t <= 0) throw UsageError{"--timeout needs a positive number of seconds"};
    opt.timeout_s = *t;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() >= 2 && args[1].find('=') != std::string::npos) return set_together(api, args, opt);
  if (args.size() < 3) throw UsageError{"set takes LOC, PROP and VALUE, or LOC and PROP=VALUE..."};
  if (opt.wait) return set_and_wait(api, args, opt);
  std::string path = property_path(args[0], args[1]);
  json prop = api.get_json(path);
  json value = value_for(prop, std::vector<std::string>(args.begin() + 2, args.end()));
  json reply = Api::parse(api.put_json(path, json{{"value", value}}));
  if (reply.contains("requested"))
    std::printf("%s requested %s (in force: %s)\n", args[1].c_str(), show(reply["requested"]).c_str(),
                show(reply["value"]).c_str());
  else
    std::printf("%s = %s\n", args[1].c_str(), show(reply["value"]).c_str());
  return kExitOk;
}

void write_tiff(const std::string& file, const std::uint16_t* px, int w, int h, unsigned long frame) {
  // These handlers are global to libtiff and print to standard error by default. With them off,
  // the Failures thrown here are the only report.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(file.c_str(), "w");
  if (!t) throw Failure{"cannot create " + file + ": " + std::strerror(errno)};
  std::string descr = "frame " + std::to_string(frame);
  // The tags describe the layout and must be in place before the first scanline is written. The
  // chain stops at the first one refused, and ok then skips the rows and the flush. The whole
  // image is one strip of h rows.
  bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w)) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h)) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(h)) &&
            TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, descr.c_str()) &&
            TIFFSetField(t, TIFFTAG_SOFTWARE, "camctl");
  // Row y starts y * w samples into px, so with w = 640 row 2 starts at sample 1280. The product
  // is formed in size_t because it could overflow an int. The const_cast is there because libtiff
  // takes a non-const buffer.
  for (int y = 0; ok && y < h; ++y)
    ok = TIFFWriteScanline(t, const_cast<std::uint16_t*>(px + static_cast<std::size_t>(y) * w),
                           static_cast<uint32_t>(y), 0) == 1;
  // TIFFClose returns nothing, so the flush is the last point where a failed write, such as one to
  // a full disk, can be noticed.
  if (ok) ok = TIFFFlush(t) == 1;
  TIFFClose(t);
  if (!ok) {
    std::remove(file.c_str());
    throw Failure{"cannot write " + file};
  }
}

// The image formats of snap, by file extension: the server's image format
// to ask for, and whether camctl writes a TIFF from its raw pixels.
struct SnapFormat {
  const char* extension;
  const char* query;
  bool tiff;
};
constexpr SnapFormat kSnapFormats[] = {
    {".tiff", "raw", true}, {".tif", "raw", true}, {".png", "png", false}, {".raw", "raw", false}};

// Only the text from the last dot on counts, in lower case, so "run.1.TIFF" gives ".tiff" and
// matches the first entry. A name without a dot gives an empty extension, which matches no entry,
// and the result is null. A non-null result points into the static table, so the caller does not
// free it.
const SnapFormat* snap_format(const std::string& file) {
  const std::size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const SnapFormat& f : kSnapFormats)
    if (ext == f.extension) return &f;
  return nullptr;
}

void write_body(const std::string& file, const std::string& body) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Closing before the test flushes the buffer, so an error in the last bytes still shows in the
  // stream state.
  out.close();
  if (!out) {
    std::remove(file.c_str());
    throw Failure{"cannot write " + file};
  }
}

int cmd_snap(Api& api, const std::vector<std::string>& args) {
  std::string loc, out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" || args[i] == "--output") {
      if (i + 1 >= args.size()) throw UsageError{"-o needs a file name"};
      out = args[++i];
    } else if (loc.empty()) {
      loc = args[i];
    } else {
      throw UsageError{"snap takes one location"};
    }
  }
  if (loc.empty() || out.empty()) throw UsageError{"snap takes LOC and -o FILE.tiff"};
  const SnapFormat* fmt = snap_format(out);
  if (!fmt) throw UsageError{"snap writes .tiff, .tif, .png or .raw files, not " + out};
  auto r = api.get("/api/locations/" + url_segment(loc) + "/image?format=" + fmt->query);
  // An absent header reads as an empty string, which parse_int rejects, so it ends in the same
  // Failure as a malformed or negative number.
  auto number = [&](const char* header) -> long long {
    auto v = parse_int(r->get_header_value(header));
    if (!v || *v < 0) throw Failure{std::string("the server's image reply lacks ") + header};
    return *v;
  };
  long long w = number("X-Width"), h = number("X-Height"), frame = number("X-Frame");
  if (!fmt->tiff) {
    write_body(out, r->body);
    std::printf("%s: %lldx%lld, frame %lld\n", out.c_str(), w, h, frame);
    return kExitOk;
  }
  // A pixel takes two bytes, so a 640x480 image needs a body of 614400 bytes. The loop below
  // indexes the body by the pixel count and would read past the end of a shorter one.
  if (w <= 0 || h <= 0 || static_cast<unsigned long long>(w * h * 2) != r->body.size())
    throw Failure{"the image reply does not match its size headers"};
  std::vector<std::uint16_t> px(static_cast<std::size_t>(w * h));
  const auto* b = reinterpret_cast<const unsigned char*>(r->body.data());
  // Putting the bytes together by hand reads little-endian data the same way on any host: 0x34
  // 0x12 becomes 0x1234.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  write_tiff(out, px.data(), static_cast<int>(w), static_cast<int>(h), static_cast<unsigned long>(frame));
  std::printf("%s: %lldx%lld, frame %lld\n", out.c_str(), w, h, frame);
  return kExitOk;
}

// CAPTURE.COUNT N, then CAPTURE.DONE polled (with this capture's frames
// written shown) until the server says the capture is complete: every file
// under its final name. Prints the capture's ledger: its counts and files.
int cmd_capture(Api& api, const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError{"capture takes LOC and N"};
  auto n = parse_int(args[1]);
  if (!n || *n <= 0) throw UsageError{"capture needs a positive number of frames"};
  const long long before = api.get_json(property_path(args[0], "FRAMES.WRITTEN")).value("value", 0LL);
  Api::parse(api.put_json(property_path(args[0], "CAPTURE.COUNT"), json{{"value", *n}}));
  long long shown = -1;
  for (;;) {
    const long long written = api.get_json(property_path(args[0], "FRAMES.WRITTEN")).value("value", 0LL) - before;
    const bool done = api.get_json(property_path(args[0], "CAPTURE.DONE")).value("value", 0) == 1;
    if (!done && written != shown) {
      std::printf("frames written: %lld\n", std::min(written, *n));
      shown = written;
    }
    if (done) break;
    varox::clock::sleep_ms(200);
  }
  const std::string text = api.get_json(property_path(args[0], "CAPTURE.LEDGER")).value("value", std::string());
  const json ledger = json::parse(text, nullptr, false);
  if (ledger.is_discarded() || !ledger.is_object()) {
    std::printf("capture of %lld frames done\n", *n);
    return kExitOk;
  }
  for (const auto& f : ledger.value("files", json::array())) std::printf("file: %s\n", f.get<std::string>().c_str());
  std::printf(
      "capture of %lld frames done (run %llu): %llu acquired, %llu written, %llu dropped, %llu file errors, "
      "%llu streamed, %llu lost by the stream\n",
      *n, ledger.value("run", 0ULL), ledger.value("frames_acquired", 0ULL), ledger.value("frames_written", 0ULL),
      ledger.value("frames_dropped", 0ULL), ledger.value("file_errors", 0ULL), ledger.value("frames_streamed", 0ULL),
      ledger.value("frames_lost", 0ULL));
  return kExitOk;
}

// A variable that is set but empty counts as unset, so the choice falls through to the next
// source.
std::string default_url() {
  if (const char* u = std::getenv("CAMCTL_URL"); u && *u) return u;
  if (const char* p = std::getenv("CAMSERVER_PORT"); p && *p) return std::string("http://127.0.0.1:") + p;
  return "http://127.0.0.1:" + std::to_string(kDefaultPort);
}

// No file name gives an empty token, and Api then sends its writes without an Authorization
// header. Only the first line is read, and trimming keeps a trailing carriage return out of that
// header.
std::string load_token(const std::string& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) throw Failure{"cannot read token file " + file};
  std::string t = trim(line);
  if (t.empty()) throw Failure{"token file " + file + " is empty"};
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    std::string url = default_url();
    std::string token_file;
    if (const char* t = std::getenv("CAMCTL_TOKEN_FILE"); t && *t) token_file = t;
    // Global options end at the first word that does not start with a dash. What follows that word
    // is passed to the command unexamined.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-h" || a == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
      }
      if (a == "--url" || a == "--token-file") {
        if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
        (a == "--url" ? url : token_file) = args[++i];
      } else if (a.rfind("--url=", 0) == 0) {
        url = a.substr(6);
      } else if (a.rfind("--token-file=", 0) == 0) {
        token_file = a.substr(13);
      } else if (!a.empty() && a[0] == '-') {
        throw UsageError{"unknown option " + a};
      } else {
        break;
      }
    }
    if (i >= args.size()) throw UsageError{"no command given"};
    std::string cmd = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // Built before the command name is checked, so a malformed URL or an unreadable token file is
    // reported even for a command that would not use it.
    Api api(url, load_token(token_file));
    if (cmd == "list") return cmd_list(api, rest);
    if (cmd == "get") return cmd_get(api, rest);
    if (cmd == "set") return cmd_set(api, rest);
    if (cmd == "watch") return cmd_watch(api, rest);
    if (cmd == "trigger") return cmd_trigger(api, rest);
    if (cmd == "log") return cmd_log(api, rest);
    if (cmd == "snap") return cmd_snap(api, rest);
    if (cmd == "capture") return cmd_capture(api, rest);
    if (cmd == "stream") return cmd_stream(rest);
    throw UsageError{"unknown command " + cmd};
  } catch (const UsageError& e) {
    std::fprintf(stderr, "camctl: %s\nTry 'camctl --help'.\n", e.msg.c_str());
    return kExitUsage;
  } catch (const Failure& e) {
    std::fprintf(stderr, "camctl: %s\n", e.msg.c_str());
    return kExitError;
  } catch (const std::exception& e) {
    // UsageError and Failure do not derive from std::exception, so they need handlers of their
    // own. This one catches library exceptions, such as a JSON field of an unexpected type.
    std::fprintf(stderr, "camctl: %s\n", e.what());
    return kExitError;
  }
}
