// Bridge calls from the page: argument parsing, the permission check and
// dispatch to the host's commands. Plain QtCore so that it can be tested
// without a web engine.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>

#include "bridge/permissions.hpp"
#include "common/result.hpp"
#include "updater/updater.hpp"

namespace ostrel::bridge {

using Answer = Result<QJsonValue>;
using Reply = std::function<void(Answer)>;

struct Call {
  QString command;
  QJsonObject args;
  QJsonObject options;
};

// Reads the JSON texts the page sent. The arguments and options must each be
// a JSON object (an empty text counts as none given).
Result<Call> parseCall(const QString& command, const QString& argsJson, const QString& optionsJson);

// A value as JSON text ("null", "true", "\"granted\"", "{...}").
QString toJsonText(const QJsonValue& value);

// A page-side channel passed inside the arguments as {"__ostrelChannel": id}.
std::optional<qint64> channelReference(const QJsonValue& value);

// Sends a channel's messages to the page, numbered from 0 in sending order.
class Channel {
 public:
  using Sink = std::function<void(qint64 channel, qint64 index, const QJsonValue& payload)>;
  Channel(qint64 id, Sink sink) : id_(id), sink_(std::move(sink)) {}
  void send(const QJsonValue& payload) { sink_(id_, next_++, payload); }

 private:
  qint64 id_;
  Sink sink_;
  qint64 next_ = 0;
};

// Shows system notifications; one implementation per platform.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Calls `done` once, with an error text when the notification could not be shown.
  virtual void notify(const QString& title, const QString& body,
                      std::function<void(Result<bool>)> done) = 0;
};

// Objects that stay in the host while the page holds their numeric id.
class ResourceTable {
 public:
  template <typename T>
  quint32 add(std::shared_ptr<T> resource) {
    return add(std::shared_ptr<void>(resource), &typeid(T));
  }
  // The object of `rid` when it is a T.
  template <typename T>
  std::shared_ptr<T> get(quint32 rid) const {
    const auto found = resources_.find(rid);
    if (found == resources_.end() || *found->second.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(found->second.object);
  }
  bool close(quint32 rid);
  std::size_t size() const { return resources_.size(); }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    const std::type_info* type;
  };
  quint32 add(std::shared_ptr<void> resource, const std::type_info* type);

  std::map<quint32, Entry> resources_;
  quint32 next_ = 1;
};

class Dispatcher {
 public:
  struct Services {
    Notifier& notifier;
    ResourceTable& resources;
    std::function<void()> restart;        // ends the process; never returns an answer
    updater::Updater* updater = nullptr;  // none: the updater commands are unavailable
    Channel::Sink channels = {};          // none: channel messages are dropped
  };

  Dispatcher(Permissions permissions, Services services);

  // Calls `reply` exactly once (now or later), except for a restart.
  void invoke(const Caller& caller, const QString& command, const QString& argsJson,
              const QString& optionsJson, const Reply& reply);

 private:
  using Handler = std::function<void(const Call&, const Reply&)>;
  void notify(const Call& call, const Reply& reply);
  void closeResource(const Call& call, const Reply& reply);
  void checkForUpdate(const Call& call, const Reply& reply);
  void download(const Call& call, const Reply& reply);
  void install(const Call& call, const Reply& reply);
  void downloadAndInstall(const Call& call, const Reply& reply);
  // The update named by `name` in the call's arguments, or an error answered already.
  std::shared_ptr<updater::Update> updateArgument(const Call& call, const QString& name,
                                                  const Reply& reply) const;
  updater::Updater::EventSink downloadEvents(const Call& call) const;

  Permissions permissions_;
  Services services_;
  std::map<QString, Handler> handlers_;
};

}  // namespace ostrel::bridge
