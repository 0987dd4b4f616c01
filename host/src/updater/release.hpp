// The update endpoint: its address and its answer, the release record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/version.hpp"

namespace ostrel::updater {

// Operating system and processor of this build: "linux" or "windows";
// "x86", "x86_64", "arm" or "aarch64".
std::string_view buildTarget();
std::string_view buildArch();

// Replaces {{target}}, {{arch}} and {{current_version}}, also written
// percent-encoded (%7B%7Btarget%7D%7D), with the given values percent-encoded.
std::string expandEndpoint(std::string_view endpointTemplate, std::string_view target,
                           std::string_view arch, std::string_view currentVersion);

// Keys of this platform in a record's `platforms`, most specific first:
// "<target>-<arch>-<kind>" and then "<target>-<arch>", e.g.
// "linux-x86_64-tarball", "linux-x86_64".
std::vector<std::string> platformKeys(std::string_view target, std::string_view arch,
                                      std::string_view installerKind);

struct Release {
  Version version;
  std::string notes;
  std::optional<std::string> pubDate;  // RFC 3339, as given
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::string rawJson;    // the endpoint's whole answer
};

// Whether `text` is an RFC 3339 date-time, e.g. "2026-05-01T12:00:00Z".
bool isRfc3339DateTime(std::string_view text);

// Reads the endpoint's answer. No release (nullopt) for 204 and for a release
// not newer than `current`; an error for any other non-2xx status, a body
// that is not a release record, or a record without a usable `url` or
// `signature` for this platform.
Result<std::optional<Release>> readReleaseAnswer(int status, std::string_view body,
                                                 const Version& current,
                                                 const std::vector<std::string>& platformKeys);

}  // namespace ostrel::updater
