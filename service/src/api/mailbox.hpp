// Outgoing e-mail of the stand-in. Nothing leaves the machine: with --dev every
// message is written to the log and kept for GET /dev/mail?to=ADDRESS; without
// it only the fact that a message was sent is logged.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ostrel::api {

struct Mail {
  std::string to;
  std::string subject;
  std::string text;
  nlohmann::json data;  // machine-readable parts (code, token) for tests
  std::int64_t sent_at_ms;
};

class Mailbox {
 public:
  explicit Mailbox(bool keep) : keep_(keep) {}
  void send(Mail mail);
  // Newest last.
  std::vector<Mail> to(const std::string& address) const;

 private:
  static constexpr std::size_t kPerAddress = 50;
  bool keep_;
  std::map<std::string, std::vector<Mail>> boxes_;
};

}  // namespace ostrel::api
