/*
 * Turns a page's bridge call into an answer. invoke checks the caller's permission, parses the
 * JSON argument and option texts into a Call, and hands it to the handler registered under the
 * command name. Handlers validate their own arguments and answer through the Reply, either at once
 * or from an updater or notifier callback. Updates and downloaded packages live in the shared
 * ResourceTable, and the page names them by numeric id in later calls, so check, download and
 * install form a chain of rids.
 */
#include "bridge/dispatcher.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>

namespace ostrel::bridge {
namespace {

// An empty text stands for no object and yields an empty one; text that parses but is an array or
// a scalar is refused.
Result<QJsonObject> parseObject(const QString& text, const char* what) {
  if (text.isEmpty()) return QJsonObject{};
  QJsonParseError error{};
  const auto doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) {
    return Error{std::string("malformed ") + what + ": " + error.errorString().toStdString()};
  }
  if (!doc.isObject()) return Error{std::string(what) + " must be a JSON object"};
  return doc.object();
}

Error invalidArguments(const QString& command, const std::string& detail) {
  return Error{"invalid arguments for command \"" + command.toStdString() + "\": " + detail};
}

std::optional<quint32> resourceId(const QJsonValue& rid) {
  // The -1 default makes a missing or non-numeric value fail the range test. Only whole numbers
  // from 0 to 4294967295 pass: 7 is accepted, while 3.5, -1 and 4294967296 are refused.
  const double number = rid.toDouble(-1);
  if (!rid.isDouble() || number < 0 || number != std::floor(number) || number > 4294967295.0) {
    return std::nullopt;
  }
  return static_cast<quint32>(number);
}

// The check's options as the updater takes them; options this host does not
// offer are refused rather than ignored.
Result<updater::CheckOptions> checkOptions(const QJsonObject& args) {
  updater::CheckOptions options;
  // For each option, absent or null means not given; a header object with any non-text value is
  // refused as a whole.
  if (const auto headers = args.value(QStringLiteral("headers")); headers.isObject()) {
    const auto object = headers.toObject();
    for (auto header = object.begin(); header != object.end(); ++header) {
      if (!header.value().isString()) return Error{"headers must be text values"};
      options.headers[header.key().toStdString()] = header.value().toString().toStdString();
    }
  } else if (!headers.isUndefined() && !headers.isNull()) {
    return Error{"headers must be an object"};
  }
  if (const auto timeout = args.value(QStringLiteral("timeout")); timeout.isDouble()) {
    const double ms = timeout.toDouble();
    // Accepts at most one hour; the cast truncates, so 1500.7 becomes 1500 ms.
    if (ms <= 0 || ms > 3600000) return Error{"timeout must be a positive number of milliseconds"};
    options.timeoutMs = static_cast<int>(ms);
  } else if (!timeout.isUndefined() && !timeout.isNull()) {
    return Error{"timeout must be a number"};
  }
  if (const auto target = args.value(QStringLiteral("target")); target.isString()) {
    options.target = target.toString().toStdString();
  } else if (!target.isUndefined() && !target.isNull()) {
    return Error{"target must be text"};
  }
  if (const auto proxy = args.value(QStringLiteral("proxy"));
      !proxy.isUndefined() && !proxy.isNull()) {
    return Error{"a proxy is not supported"};
  }
  // Only a true value is refused; false, absent or non-boolean values read as false.
  if (args.value(QStringLiteral("allowDowngrades")).toBool(false)) {
    return Error{"downgrades are not allowed"};
  }
  return options;
}

QJsonValue fromText(const std::optional<std::string>& text) {
  return text ? QJsonValue(QString::fromStdString(*text)) : QJsonValue(QJsonValue::Null);
}

// A missing length becomes JSON null. Started carries the length as contentLength and Progress as
// chunkLength; Finished has no data field.
QJsonObject downloadEvent(const updater::DownloadEvent& event) {
  using Kind = updater::DownloadEvent::Kind;
  const auto length =
      event.length ? QJsonValue(static_cast<double>(*event.length)) : QJsonValue(QJsonValue::Null);
  switch (event.kind) {
    case Kind::Started:
      return {{"event", "Started"}, {"data", QJsonObject{{"contentLength", length}}}};
    case Kind::Progress:
      return {{"event", "Progress"}, {"data", QJsonObject{{"chunkLength", length}}}};
    case Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

}  // namespace

Result<Call> parseCall(const QString& command, const QString& argsJson,
                       const QString& optionsJson) {
  if (command.isEmpty()) return Error{"missing command name"};
  auto args = parseObject(argsJson, "arguments");
  if (!args) return Error{args.error()};
  auto options = parseObject(optionsJson, "call options");
  if (!options) return Error{options.error()};
  return Call{command, std::move(args).value(), std::move(options).value()};
}

QString toJsonText(const QJsonValue& value) {
  // QJsonDocument only writes arrays and objects, so the value is wrapped in a one-element array
  // and the brackets are cut off: true gives "[true]", which becomes "true".
  const auto text =
      QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
  return text.mid(1, text.size() - 2);
}

std::optional<qint64> channelReference(const QJsonValue& value) {
  const auto id = value.toObject().value(QStringLiteral("__ostrelChannel"));
  if (!id.isDouble()) return std::nullopt;
  const double number = id.toDouble();
  // 9007199254740991 is the largest integer a double holds exactly, so ids above it are refused.
  if (number < 0 || number != std::floor(number) || number > 9007199254740991.0)
    return std::nullopt;
  return static_cast<qint64>(number);
}

quint32 ResourceTable::add(std::shared_ptr<void> resource, const std::type_info* type) {
  while (next_ == 0 || resources_.contains(next_)) ++next_;
  const auto rid = next_++;
  resources_.emplace(rid, Entry{std::move(resource), type});
  return rid;
}

bool ResourceTable::close(quint32 rid) { return resources_.erase(rid) > 0; }

Dispatcher::Dispatcher(Permissions permissions, Services services)
    : permissions_(std::move(permissions)), services_(std::move(services)) {
  handlers_[QStringLiteral("plugin:notification|is_permission_granted")] =
      [](const Call&, const Reply& reply) { reply(QJsonValue(true)); };
  handlers_[QStringLiteral("plugin:notification|request_permission")] =
      [](const Call&, const Reply& reply) { reply(QJsonValue(QStringLiteral("granted"))); };
  handlers_[QStringLiteral("plugin:notification|notify")] = [this](const Call& c, const Reply& r) {
    notify(c, r);
  };
  handlers_[QStringLiteral("plugin:resources|close")] = [this](const Call& c, const Reply& r) {
    closeResource(c, r);
  };
  // This handler never calls reply, which matches the Services rule that restart ends the process.
  handlers_[QStringLiteral("plugin:process|restart")] = [this](const Call&, const Reply&) {
    services_.restart();
  };
  // Without an updater the four updater commands are not registered, so invoke answers that they
  // are not available in this build, even though the permissions allow them.
  if (services_.updater) {
    handlers_[QStringLiteral("plugin:updater|check")] = [this](const Call& c, const Reply& r) {
      checkForUpdate(c, r);
    };
    handlers_[QStringLiteral("plugin:updater|download")] = [this](const Call& c, const Reply& r) {
      download(c, r);
    };
    handlers_[QStringLiteral("plugin:updater|install")] = [this](const Call& c, const Reply& r) {
      install(c, r);
    };
    handlers_[QStringLiteral("plugin:updater|download_and_install")] =
        [this](const Call& c, const Reply& r) { downloadAndInstall(c, r); };
  }
}

void Dispatcher::invoke(const Caller& caller, const QString& command, const QString& argsJson,
                        const QString& optionsJson, const Reply& reply) {
  // The permission check runs before parsing, so a refused caller gets the refusal even when its
  // JSON texts are malformed.
  if (auto allowed = permissions_.check(caller, command.toStdString()); !allowed) {
    reply(Error{allowed.error()});
    return;
  }
  auto call = parseCall(command, argsJson, optionsJson);
  if (!call) {
    reply(Error{call.error()});
    return;
  }
  const auto handler = handlers_.find(command);
  if (handler == handlers_.end()) {
    reply(Error{"command \"" + command.toStdString() + "\" is not available in this build"});
    return;
  }
  // From here the handler owns the reply: it may answer before returning or from a later callback.
  handler->second(call.value(), reply);
}

void Dispatcher::notify(const Call& call, const Reply& reply) {
  const auto options = call.args.value(QStringLiteral("options"));
  if (!options.isObject()) {
    reply(invalidArguments(call.command, "options must be an object"));
    return;
  }
  const auto title = options.toObject().value(QStringLiteral("title"));
  const auto body = options.toObject().value(QStringLiteral("body"));
  if (!title.isString()) {
    reply(invalidArguments(call.command, "options.title must be text"));
    return;
  }
  // The body may be absent or null; toString() then passes an empty text.
  if (!body.isString() && !body.isUndefined() && !body.isNull()) {
    reply(invalidArguments(call.command, "options.body must be text"));
    return;
  }
  // The notifier's Result<bool> becomes a null answer on success, or its error text otherwise.
  services_.notifier.notify(title.toString(), body.toString(), [reply](Result<bool> shown) {
    if (shown) {
      reply(QJsonValue(QJsonValue::Null));
    } else {
      reply(Error{shown.error()});
    }
  });
}

void Dispatcher::closeResource(const Call& call, const Reply& reply) {
  const auto rid = resourceId(call.args.value(QStringLiteral("rid")));
  if (!rid) {
    reply(invalidArguments(call.command, "rid must be a resource id"));
    return;
  }
  // close() returns false for an id that was never issued or is already closed.
  if (!services_.resources.close(*rid)) {
    reply(Error{"resource id " + std::to_string(*rid) + " not found"});
    return;
  }
  reply(QJsonValue(QJsonValue::Null));
}

void Dispatcher::checkForUpdate(const Call& call, const Reply& reply) {
  auto options = checkOptions(call.args);
  if (!options) {
    reply(invalidArguments(call.command, options.error()));
    return;
  }
  // The callback uses this, so the dispatcher must outlive any pending check. An empty found value
  // means no release to offer, and it is answered as null.
  services_.updater->check(options.value(), [this, reply](auto found) {
    if (!found) {
      reply(Error{found.error()});
      return;
    }
    if (!found.value()) {
      reply(QJsonValue(QJsonValue::Null));
      return;
    }
    // Shared ownership lets the resource table and later download or install calls hold the same
    // update.
    auto update = std::make_shared<updater::Update>(std::move(*found.value()));
    const auto& release = update->release;
    // When the raw JSON is not an object, raw.object() is empty and the page gets {}.
    const auto raw = QJsonDocument::fromJson(QByteArray::fromStdString(release.rawJson));
    QJsonObject record{
        {"currentVersion", QString::fromStdString(update->currentVersion)},
        {"version", QString::fromStdString(release.version.text())},
        {"date", fromText(release.pubDate)},
        {"body", QString::fromStdString(release.notes)},
        {"rawJson", raw.object()},
    };
    record.insert(QStringLiteral("rid"), static_cast<double>(services_.resources.add(update)));
    reply(QJsonValue(record));
  });
}

std::shared_ptr<updater::Update> Dispatcher::updateArgument(const Call& call, const QString& name,
                                                            const Reply& reply) const {
  const auto rid = resourceId(call.args.value(name));
  if (!rid) {
    reply(invalidArguments(call.command, name.toStdString() + " must be a resource id"));
    return nullptr;
  }
  // get() returns null both for an unknown rid and for a rid that holds another type, such as a
  // downloaded package.
  auto update = services_.resources.get<updater::Update>(*rid);
  if (!update) reply(Error{"resource id " + std::to_string(*rid) + " is not an update"});
  return update;
}

updater::Updater::EventSink Dispatcher::downloadEvents(const Call& call) const {
  const auto channel = channelReference(call.args.value(QStringLiteral("onEvent")));
  // A call with no channel in its arguments, or services with no channel sink, gets an empty
  // EventSink.
  if (!channel || !services_.channels) return {};
  // Each call gets its own Channel, so its messages are numbered from 0; the shared_ptr keeps it
  // alive in every copy of the sink.
  auto sender = std::make_shared<Channel>(*channel, services_.channels);
  return [sender](const updater::DownloadEvent& event) { sender->send(downloadEvent(event)); };
}

void Dispatcher::download(const Call& call, const Reply& reply) {
  const auto update = updateArgument(call, QStringLiteral("rid"), reply);
  if (!update) return;
  services_.updater->download(
      *update, downloadEvents(call), [this, reply, update](Result<std::string> bytes) {
        if (!bytes) {
          reply(Error{bytes.error()});
          return;
        }
        // The downloaded bytes become a new resource and only its rid is answered; install later
        // names it as bytesRid.
        const auto package = std::make_shared<updater::DownloadedPackage>(
            updater::DownloadedPackage{std::move(bytes).value()});
        reply(QJsonValue(static_cast<double>(services_.resources.add(package))));
      });
}

void Dispatcher::install(const Call& call, const Reply& reply) {
  // Both ids are checked before anything is installed: updateRid must hold an Update and bytesRid
  // a DownloadedPackage.
  const auto update = updateArgument(call, QStringLiteral("updateRid"), reply);
  if (!update) return;
  const auto bytesRid = resourceId(call.args.value(QStringLiteral("bytesRid")));
  if (!bytesRid) {
    reply(invalidArguments(call.command, "bytesRid must be a resource id"));
    return;
  }
  const auto package = services_.resources.get<updater::DownloadedPackage>(*bytesRid);
  if (!package) {
    reply(Error{"resource id " + std::to_string(*bytesRid) + " is not a downloaded update"});
    return;
  }
  // On failure the package stays in the table, so the page can retry or close it itself.
  if (auto installed = services_.updater->install(*update, package->bytes); !installed) {
    reply(Error{installed.error()});
    return;
  }
  // Installed: the bytes are not needed again.
  services_.resources.close(*bytesRid);
  reply(QJsonValue(QJsonValue::Null));
}

void Dispatcher::downloadAndInstall(const Call& call, const Reply& reply) {
  const auto update = updateArgument(call, QStringLiteral("rid"), reply);
  if (!update) return;
  // The update stays alive for the call even if the page closes its handle.
  services_.updater->downloadAndInstall(*update, downloadEvents(call),
                                        [reply, update](Result<bool> installed) {
                                          if (installed) {
                                            reply(QJsonValue(QJsonValue::Null));
                                          } else {
                                            reply(Error{installed.error()});
                                          }
                                        });
}

}  // namespace ostrel::bridge
