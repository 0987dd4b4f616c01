// Answers requests for the packaged interface: the file from the table,
// decompressed, and for HTML pages with the page's policy put in.
#pragma once

#include <string>
#include <string_view>

#include "common/policy.hpp"
#include "common/result.hpp"
#include "packaged/table.hpp"

namespace ostrel::serving {

struct Response {
  std::string key;  // the packaged file that answered
  std::string contentType;
  std::string body;
  std::string policy;  // for HTML pages: the policy, also put into the page
};

class PackagedSite {
 public:
  PackagedSite(const packaged::Table& table, policy::Origins origins, std::string nonce);

  Result<Response> respond(std::string_view urlPath) const;

  const std::string& nonce() const { return nonce_; }

 private:
  const packaged::Table& table_;
  policy::Origins origins_;
  std::string nonce_;
};

}  // namespace ostrel::serving
