// The capability report is coloured when both output streams are terminals.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Runs the probe with standard output and standard error on one pseudo
// terminal; returns what it wrote (without the terminal's carriage returns).
std::string run_on_terminal() {
  termios raw{};
  cfmakeraw(&raw);  // no newline translation, no echo
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    execl(QUORIN_REPORT_PROBE, QUORIN_REPORT_PROBE, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string clean;
  for (char ch : out)
    if (ch != '\r') clean += ch;
  return clean;
}

TEST(TerminalReport, RowsAreColouredAndEachListEndsWithAReset) {
  const std::string out = run_on_terminal();
  const std::string green = "\x1b[0;32m", red = "\x1b[0;31m", reset = "\x1b[0m";
  ASSERT_NE(out.find("Camera capabilities:"), std::string::npos) << out;

  // The hexadecimal block is plain.
  const auto block_end = out.find("Acquisition Modes:\n");
  ASSERT_NE(block_end, std::string::npos);
  EXPECT_EQ(out.substr(0, block_end).find('\x1b'), std::string::npos);

  EXPECT_NE(out.find("Acquisition Modes:\n   Single Scan Acquisition Mode " + green + "available\n" + reset +
                     "   Video (Run Till Abort) Acquisition Mode " + red + "not available\n" + reset),
            std::string::npos)
      << out;
  // After the last row: one more reset and an empty line.
  EXPECT_NE(out.find("   Overlap Acquisition Mode " + red + "not available\n" + reset + reset + "\nRead Modes:\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   Random-Track Read Mode " + green + "available\n" + reset + reset +
                     "\nRead Modes compatible with Frame Transfer mode:\n"),
            std::string::npos);
  const std::string step_row = "   SetDDGGateStep " + green + "available\n" + reset;
  EXPECT_NE(out.find(step_row + step_row), std::string::npos);
  EXPECT_NE(out.find("   SetIRIGModulation " + red + "not available\n" + reset + reset + "\n"), std::string::npos);
}

}  // namespace
