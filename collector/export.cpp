#include "collector/export.h"

#include "collector/day.h"
#include "collector/json.h"

namespace tarnwick::collector {

namespace {

template <typename T>
void AppendField(std::string& out, const char* name, const T& value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
  out += value;
}

}  // namespace

std::string ExportJsonLine(const ReceivedEvent& r) {
  const Event& e = r.event;
  const auto quoted = [](std::uint64_t v) {
    std::string text(1, '"');
    text += std::to_string(v);
    text += '"';
    return text;
  };
  std::string out = "{";
  AppendField(out, "stand", std::to_string(e.stand));
  AppendField(out, "build_id", std::to_string(e.build_id));
  AppendField(out, "revision_id", std::to_string(e.revision_id));
  AppendField(out, "user_id", quoted(e.user_id));
  AppendField(out, "user_id2", quoted(e.user_id2));
  AppendField(out, "channel_id", std::to_string(e.channel_id));
  AppendField(out, "distrib_id", e.distrib_id ? std::to_string(*e.distrib_id) : "null");
  AppendField(out, "type_id", e.type_id ? std::to_string(*e.type_id) : "null");
  AppendField(out, "event_id", std::to_string(e.event_id));
  AppendField(out, "tag", e.tag ? quoted(*e.tag) : "null");
  std::string ext = "null";
  if (e.ext_info) {
    ext.clear();
    AppendJsonString(ext, *e.ext_info);
  }
  AppendField(out, "ext_info", ext);
  std::string received = "\"";
  received += UtcTimestamp(r.received_at_us);
  received += '"';
  AppendField(out, "received_at", received);
  out += "}";
  return out;
}

}  // namespace tarnwick::collector
