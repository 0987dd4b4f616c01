/*
 * Mail is always logged. Only when keep_ is set is the text logged too and the message stored
 * under its recipient.
 */
#include "api/mailbox.hpp"

#include "core/log.hpp"

namespace ostrel::api {

void Mailbox::send(Mail mail) {
  if (!keep_) {
    log::info("mail", {{"to", mail.to}, {"subject", mail.subject}});
    return;
  }
  log::info("mail", {{"to", mail.to}, {"subject", mail.subject}, {"text", mail.text}});
  auto& box = boxes_[mail.to];
  box.push_back(std::move(mail));
  // Drops the oldest message, so each address keeps at most the newest kPerAddress.
  if (box.size() > kPerAddress) box.erase(box.begin());
}

std::vector<Mail> Mailbox::to(const std::string& address) const {
  auto it = boxes_.find(address);
  return it == boxes_.end() ? std::vector<Mail>{} : it->second;
}

}  // namespace ostrel::api
