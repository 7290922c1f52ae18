// Status codes and their texts.
#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "eq_quorin.h"

namespace {

// Turns status codes into text and publishes the latest one. The table holds the location's own
// codes 3 to 5 beside the SDK's, because both kinds travel through sdk_ret. status_text() is a
// plain lookup, while cam_error_set() takes its code from sdk_ret, so a caller has to store the
// result there before calling it. The table is const and only read, so threads can look up codes
// without a lock.
const std::map<int, const char*> kStatusTexts = {
    {3, "Shutting down"},
    {4, "OFF"},
    {5, "Setting UP"},
    {20001, "GENERAL ERROR"},
    {20002, "OK"},
    {20003, "VXD NOT INSTALLED"},
    {20004, "SCAN ERROR"},
    {20005, "CHECKSUM ERROR"},
    {20006, "File Load Error"},
    {20007, "Unknown Function"},
    {20008, "VSD init error"},
    {20009, "Address error"},
    {20010, "page lock error"},
    {20011, "page unlock error"},
    {20012, "board test error"},
    {20013, "ACK error"},
    {20014, "UP FIFO error"},
    {20015, "Pattern error"},
    {20017, "Acquisition error"},
    {20018, "Ack buffer"},
    {20019, "Acq. downfifo full"},
    {20020, "Proc unknown structure"},
    {20021, "Illegal op code"},
    {20022, "Kinetic time not met"},
    {20023, "Accum time not met"},
    {20024, "No new data"},
    {20026, "Spool error"},
    {20033, "Temperature codes"},
    {20034, "Temperature off"},
    {20035, "Temperature is not stabilized"},
    {20036, "Temperature stabilized"},
    {20037, "Temperature not reached"},
    {20038, "Temperature out range"},
    {20039, "Temparature not supported"},
    {20040, "Temperature drift"},
    {20049, "General errors"},
    {20050, "Invalid aux"},
    {20051, "Cof not loaded"},
    {20052, "FPGAPROG"},
    {20053, "Flex error"},
    {20054, "GPIB e3rror"},
    {20064, "DATA type"},
    {20065, "Driver errors"},
    {20066, "P1 invalid"},
    {20067, "P2 invalid"},
    {20068, "P3 invalid"},
    {20069, "P4 invalid"},
    {20070, "INI error"},
    {20071, "COF error"},
    {20072, "Acquiring"},
    {20073, "Idle"},
    {20074, "Temp cycle"},
    {20075, "Not initialized"},
    {20076, "P5 invalid"},
    {20077, "P6 invalid"},
    {20078, "Invalid mode"},
    {20079, "Invalid filter"},
    {20080, "I2C errors"},
    {20081, "I2C device not found"},
    {20082, "I2C timeout"},
    {20083, "P7 invalid"},
    {20089, "USB error"},
    {20090, "IOC error"},
    {20091, "VRM VERSION ERROR"},
    {20115, "MAP error"},
    {20116, "UNMAP error"},
    {20117, "MDL error"},
    {20118, "UNMDL error"},
    {20119, "Buffer size error"},
    {20121, "NO handle"},
    {20130, "Gating not available"},
    {20131, "FPGA voltage error"},
    {20990, "No CAMERA error"},
    {20991, "NOT supported"},
};

}  // namespace

// Never returns null: a code without an entry, such as 20016 or 0, gives "Unknown ERROR". The text
// is a string literal, so it stays valid and must not be freed.
const char* EqFctQuorin::status_text(int code) {
  auto it = kStatusTexts.find(code);
  return it != kStatusTexts.end() ? it->second : "Unknown ERROR";
}

// Translates the code in sdk_ret, publishes it through ERROR.CODE / ERROR.TEXT
// and returns its text.
//
// The returned text is a per-thread copy: the update thread and the acquisition
// thread both translate codes, and each must be able to print the text it got
// while the other thread translates the next one.
char* EqFctQuorin::cam_error_set() {
  // The next call on the same thread overwrites this buffer, so a caller that needs two texts at
  // once has to copy the first.
  thread_local char text[varox::TextBuf::capacity];

  // Read once, so that the text, the published code and status_shown agree even if another thread
  // stores a new result meanwhile.
  const int code = sdk_ret.load();
  const char* const known = status_text(code);
  // Longer texts are cut to leave room for the terminator; "Idle" gives n = 4 and the terminator
  // goes to text[4].
  const std::size_t n = std::min(std::strlen(known), sizeof text - 1);
  std::memcpy(text, known, n);
  text[n] = '\0';
  error_text.set(std::string_view(text, n));
  error_code_.set_value(code);
  status_shown = code;
  return text;
}

// Zero counts as success, and ret is passed back unchanged. The status text printed comes from
// sdk_ret, not from ret, so the failing call's code has to be in sdk_ret already.
int EqFctQuorin::verify(int ret, const char* func) {
  if (ret != 0) say_with_status("%s failed: ", func);
  return ret;
}
