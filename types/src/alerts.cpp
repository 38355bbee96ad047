/*
 * Translates the alert kinds and trade recommendations to their text forms and back. Constant
 * tables are indexed by the enum's numeric value, and parsing scans the same tables and casts the
 * matching index back, so both directions agree as long as the rows follow the declaration order.
 */
#include "quorvane/types/alerts.hpp"

namespace quorvane::types {

namespace {

struct AlertTypeInfo {
  std::string_view wire;
  char code;
  std::string_view display;
};

// A row left out at the end would still compile, leaving an empty entry.
constexpr std::array<AlertTypeInfo, 11> kAlertTypeInfo = {{
    {"hod_break", 'H', "HOD Break"},
    {"lod_break", 'L', "LOD Break"},
    {"volume_acceleration", 'V', "Volume Accel"},
    {"top_reversal", 'T', "Top Reversal"},
    {"bottom_reversal", 'B', "Bottom Reversal"},
    {"squeeze", 'S', "Squeeze"},
    {"micro_squeeze", 'M', "Micro Squeeze"},
    {"open_momentum", 'O', "Open Momentum"},
    {"fade_entry", 'F', "Fade Entry"},
    {"hod_reversal", 'R', "HOD Reversal"},
    {"lod_bounce", 'D', "LOD Bounce"},
}};

constexpr std::array<std::string_view, 3> kRecommendationNames = {"TAKE", "CAUTION", "PASS"};

// at() throws std::out_of_range for a value outside the enum instead of reading past the table.
const AlertTypeInfo& info(AlertType type) { return kAlertTypeInfo.at(static_cast<std::size_t>(type)); }

}  // namespace

std::string_view to_wire(AlertType type) { return info(type).wire; }
char alert_type_code(AlertType type) { return info(type).code; }
std::string_view alert_type_display(AlertType type) { return info(type).display; }

std::optional<AlertType> alert_type_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kAlertTypeInfo.size(); ++i)
    if (kAlertTypeInfo[i].wire == text) return static_cast<AlertType>(i);
  return std::nullopt;
}

std::string_view to_wire(TradeRecommendation recommendation) {
  return kRecommendationNames.at(static_cast<std::size_t>(recommendation));
}

// The match is exact, so "take" yields none while "TAKE" is index 0, Take.
std::optional<TradeRecommendation> trade_recommendation_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kRecommendationNames.size(); ++i)
    if (kRecommendationNames[i] == text) return static_cast<TradeRecommendation>(i);
  return std::nullopt;
}

}  // namespace quorvane::types
