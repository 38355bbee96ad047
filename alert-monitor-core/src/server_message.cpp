/*
 * Decodes a tagged JSON message in two steps: the type name picks the kind, then the reader for
 * that kind fills its one member from the data.
 */
#include "server_message.hpp"

#include "news_json.hpp"

namespace quorvane::core {

json::Parsed<ServerMessage> parse_server_message(std::string_view text) {
  return json::parse_document<ServerMessage>(text, [](json::Value root) {
    return json::read_tagged<ServerMessage>(root, [](const std::string& type, json::Value* data) {
      ServerMessage m;
      // Handled before the test for missing data, because a ping is valid without any.
      if (type == "Ping") {
        m.kind = ServerMessage::Kind::Ping;
        json::check_no_data(data);
        return m;
      }
      // Only known types are tested, so an unknown type without data still gets the unknown
      // variant error below.
      if (data == nullptr && (type == "Alert" || type == "NewsContext" || type == "Status"))
        json::missing_field("data");
      if (type == "Alert") {
        m.kind = ServerMessage::Kind::Alert;
        // Allocated for this kind alone; `alert` stays null in the others.
        m.alert = std::make_unique<AlertRow>();
        read_alert_row(json::read_object(*data, "alert row"), *m.alert);
      } else if (type == "NewsContext") {
        m.kind = ServerMessage::Kind::NewsContext;
        m.news_context = read_news_context(*data);
      } else if (type == "Status") {
        m.kind = ServerMessage::Kind::Status;
        m.connected = read_status_connected(*data);
      } else {
        throw json::DecodeError("unknown variant `" + type +
                                "`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`");
      }
      return m;
    });
  });
}

}  // namespace quorvane::core
