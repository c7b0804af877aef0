/*
 * Runs a Python IMAP server as a child process and reads back the commands it logged. The
 * constructor takes the port from the child's first line and throws when that line is anything
 * else. The other methods work from the command log, read again from its start at each check.
 */
#include "support/fake_imap_server.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/file_watch.h"

namespace corvane::testing {

FakeImapServer::FakeImapServer(const std::string& mode, const std::string& cert_name) {
  std::vector<std::string> argv{"python3",
                                std::string(CORVANE_TEST_PEERS_DIR) + "/fake_imap_server.py",
                                dir_.path().string(), mode};
  if (!cert_name.empty()) argv.push_back(cert_name);
  child_ = std::make_unique<ChildProcess>(argv);
  const std::string line = child_->read_line();
  // "PORT 4143" gives 4143: the prefix must open the line and is five characters long.
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake IMAP server: " + line);
  port_ = std::stoi(line.substr(5));
}

std::vector<std::string> FakeImapServer::commands() const {
  std::ifstream in(dir_ / "commands.log", std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The whole line must be equal, connection and tag included; one logged before the call counts
// too.
bool FakeImapServer::wait_for_command(const std::string& line) const {
  return wait_until({dir_.path()}, [&] {
    const auto cmds = commands();
    return std::find(cmds.begin(), cmds.end(), line) != cmds.end();
  });
}

bool FakeImapServer::wait_for_command_containing(const std::string& part) const {
  return wait_until({dir_.path()}, [&] {
    for (const std::string& line : commands()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

// Drops the tag and keeps the connection: with `words` 2, "1 a3 UID FETCH 5" becomes "1 UID
// FETCH". A shorter command gives the words it has.
std::vector<std::string> FakeImapServer::command_words(int words) const {
  std::vector<std::string> out;
  for (const auto& line : commands()) {
    std::istringstream s(line);
    std::string conn, tag, word, text;
    s >> conn >> tag;
    text = conn;
    for (int i = 0; i < words && (s >> word); ++i) text += " " + word;
    out.push_back(text);
  }
  return out;
}

}  // namespace corvane::testing
