#pragma once
// Alert vocabulary: the kinds of alert and the trade recommendation.

#include <array>
#include <optional>
#include <string_view>

namespace quorvane::types {

// The eleven kinds of alert, in declaration order.
enum class AlertType {
  HodBreak,            // "hod_break", H, "HOD Break"
  LodBreak,            // "lod_break", L, "LOD Break"
  VolumeAcceleration,  // "volume_acceleration", V, "Volume Accel"
  TopReversal,         // "top_reversal", T, "Top Reversal"
  BottomReversal,      // "bottom_reversal", B, "Bottom Reversal"
  Squeeze,             // "squeeze", S, "Squeeze"
  MicroSqueeze,        // "micro_squeeze", M, "Micro Squeeze"
  OpenMomentum,        // "open_momentum", O, "Open Momentum"
  FadeEntry,           // "fade_entry", F, "Fade Entry"
  HodReversal,         // "hod_reversal", R, "HOD Reversal"
  LodBounce,           // "lod_bounce", D, "LOD Bounce"
};

inline constexpr std::array<AlertType, 11> kAllAlertTypes = {
    AlertType::HodBreak,       AlertType::LodBreak,    AlertType::VolumeAcceleration, AlertType::TopReversal,
    AlertType::BottomReversal, AlertType::Squeeze,     AlertType::MicroSqueeze,       AlertType::OpenMomentum,
    AlertType::FadeEntry,      AlertType::HodReversal, AlertType::LodBounce};

// Wire name, e.g. "hod_break".
std::string_view to_wire(AlertType type);
// One-letter code, e.g. 'H'.
char alert_type_code(AlertType type);
// Display name, e.g. "HOD Break".
std::string_view alert_type_display(AlertType type);
// Exact, case-sensitive match of the wire name; none for any other text.
std::optional<AlertType> alert_type_from_wire(std::string_view text);

// Trade recommendation, in declaration order: "TAKE", "CAUTION", "PASS".
enum class TradeRecommendation { Take, Caution, Pass };

std::string_view to_wire(TradeRecommendation recommendation);
std::optional<TradeRecommendation> trade_recommendation_from_wire(std::string_view text);

}  // namespace quorvane::types
