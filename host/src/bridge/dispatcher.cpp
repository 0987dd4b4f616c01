#include "bridge/dispatcher.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>

namespace ostrel::bridge {
namespace {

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
  const auto text =
      QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
  return text.mid(1, text.size() - 2);
}

std::optional<qint64> channelReference(const QJsonValue& value) {
  const auto id = value.toObject().value(QStringLiteral("__ostrelChannel"));
  if (!id.isDouble()) return std::nullopt;
  const double number = id.toDouble();
  if (number < 0 || number != std::floor(number) || number > 9007199254740991.0)
    return std::nullopt;
  return static_cast<qint64>(number);
}

quint32 ResourceTable::add(std::shared_ptr<void> resource) {
  while (next_ == 0 || resources_.contains(next_)) ++next_;
  const auto rid = next_++;
  resources_.emplace(rid, std::move(resource));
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
  handlers_[QStringLiteral("plugin:process|restart")] = [this](const Call&, const Reply&) {
    services_.restart();
  };
}

void Dispatcher::invoke(const Caller& caller, const QString& command, const QString& argsJson,
                        const QString& optionsJson, const Reply& reply) {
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
  if (!body.isString() && !body.isUndefined() && !body.isNull()) {
    reply(invalidArguments(call.command, "options.body must be text"));
    return;
  }
  services_.notifier.notify(title.toString(), body.toString(), [reply](Result<bool> shown) {
    if (shown) {
      reply(QJsonValue(QJsonValue::Null));
    } else {
      reply(Error{shown.error()});
    }
  });
}

void Dispatcher::closeResource(const Call& call, const Reply& reply) {
  const auto rid = call.args.value(QStringLiteral("rid"));
  const double number = rid.toDouble(-1);
  if (!rid.isDouble() || number < 0 || number != std::floor(number) || number > 4294967295.0) {
    reply(invalidArguments(call.command, "rid must be a resource id"));
    return;
  }
  if (!services_.resources.close(static_cast<quint32>(number))) {
    reply(Error{"resource id " + std::to_string(static_cast<quint32>(number)) + " not found"});
    return;
  }
  reply(QJsonValue(QJsonValue::Null));
}

}  // namespace ostrel::bridge
