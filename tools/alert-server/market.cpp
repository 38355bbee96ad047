/*
 * Simulates a small stock market in memory and answers queries about it: symbols with their
 * prices, alerts, news articles, chart patterns, candles and a watchlist. The constructor builds
 * the symbols from the tables below, gives each one a running state, then fills the past with
 * articles and alerts. After that the next_ methods create one item at a time; an alert moves its
 * symbol's price, and later alerts, patterns and candles start from that result. The random draws
 * come from one seeded generator, while candles use hashes instead, so that asking for them
 * changes nothing. One mutex guards the changing data: public methods take it, and helpers ending
 * in _locked expect it to be held already.
 */
#include "market.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

namespace quorvane::server {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// --- random helpers -------------------------------------------------------------------------------

double uniform(std::mt19937_64& rng, double lo, double hi) {
  // The range is half open: lo can be drawn, hi is left out. The weighted draws further down
  // compare with "less than" for that reason.
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}
// A draw from [0, 1) is compared with p, so p = 0 never succeeds and p = 1 always does. Each call
// uses up randomness even when the outcome is certain, which keeps the sequence of later draws the
// same.
bool chance(std::mt19937_64& rng, double p) { return uniform(rng, 0, 1) < p; }
// n must be at least 1. The integer distribution includes both of its ends, hence n - 1, and with
// n = 0 that would wrap round to the largest size_t.
std::size_t index_below(std::mt19937_64& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
// Returns a reference into `items`, so the container must outlive the result, and it must not be
// empty because index_below needs at least one element.
template <typename C>
const auto& pick(std::mt19937_64& rng, const C& items) {
  return items[index_below(rng, std::size(items))];
}
// Draws evenly on a logarithmic scale, so that equal ratios are equally likely. Between 0.4 and 12
// half of the draws fall below the geometric mean, about 2.19, where an even draw would put half
// below 6.2. Both bounds must be above zero for the logarithm.
double log_uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::exp(uniform(rng, std::log(lo), std::log(hi)));
}
// The normal exponent is centred on 0 and exp(0) is 1, so half of the results lie below `median`.
// With median 2.6 and sigma 0.6, one deviation up gives about 4.74 and one down about 1.43; the
// result stays positive for a positive median.
double lognormal(std::mt19937_64& rng, double median, double sigma) {
  return median * std::exp(std::normal_distribution<double>(0, sigma)(rng));
}
// Rounds to a multiple of `step` (a power of ten below 1); dividing by the inverse keeps the shortest
// decimal text (0.82, not 0.8200000000000001).
double round_to(double v, double step) {
  // 1.0 / 0.0001 need not come out as exactly 10000 in binary; rounding restores the whole number,
  // and the division below then yields the double nearest to the decimal value.
  double inverse = std::round(1.0 / step);
  return std::round(v * inverse) / inverse;
}
double round_price(double p) { return p < 1 ? round_to(p, 0.0001) : round_to(p, 0.01); }

// SplitMix64: a stateless mix for values that must be the same on every request (candles).
std::uint64_t mix(std::uint64_t x) {
  // Unsigned arithmetic wraps modulo 2^64 by definition, and the mix relies on that. Neighbouring
  // inputs give unrelated outputs, which lets callers use x, x + 1 and x + 2 as separate sources.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
// Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53. Every
// result is exact and lies in [0, 1).
double unit_from(std::uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }
// A standard normal value derived from a hash (Box-Muller).
double normal_from(std::uint64_t h) {
  // The logarithm of zero is infinite, so u1 is held at 1e-12 or above. This also limits the
  // result to about 7.4 standard deviations either way.
  double u1 = std::max(unit_from(mix(h)), 1e-12);
  // The angle needs a uniform value unrelated to the radius, so the hash is altered before it is
  // mixed a second time.
  double u2 = unit_from(mix(h ^ 0x5bd1e995ULL));
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Uses the same limit of one dollar as round_price, so a rounded price loses no digit in the text:
// 0.5 gives "$0.5000" and 12.3 gives "$12.30". snprintf cuts the text at the buffer's size instead
// of writing past it.
std::string fmt_money(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 1 ? "$%.4f" : "$%.2f", v);
  return buf;
}
// The asterisk in the format takes the number of decimals from the argument list, so `decimals`
// has to come before the value.
std::string fmt_fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}
std::string fmt_signed_pct(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f%%", v);
  return buf;
}

// --- universe tables ------------------------------------------------------------------------------

struct IndustryDef {
  const char* sector;
  const char* industry;
  // ticker_from reads the first two characters of the word, so each entry needs at least two; "Rx"
  // and "EV" are just long enough.
  std::array<const char*, 4> name_words;
  // A fraction, so 0.05 stands for 5 percent. build_universe multiplies it by 1.0 to 2.5 for a
  // small company and by 0.4 to 1.0 for a large one; the biggest value, 0.08, can thus reach 0.2.
  double sigma;      // typical daily move
  double small_cap;  // chance of a small, volatile company
};

// Rows are picked with equal chance. Biotechnology fills two rows with different words, which
// makes it twice as likely as an industry with one.
constexpr std::array<IndustryDef, 30> kIndustries{{
    {"Healthcare", "Biotechnology", {"Therapeutics", "Biosciences", "Bio", "Genomics"}, 0.08, 0.8},
    {"Healthcare", "Biotechnology", {"Pharmaceuticals", "Oncology", "Immune", "Bio"}, 0.08, 0.8},
    {"Healthcare", "Medical Devices", {"Medical", "Surgical", "Diagnostics", "Health"}, 0.05, 0.6},
    {"Healthcare", "Drug Manufacturers - Specialty & Generic", {"Pharma", "Labs", "Health", "Rx"}, 0.05, 0.5},
    {"Technology", "Software - Application", {"Software", "Cloud", "Labs", "Data"}, 0.05, 0.5},
    {"Technology", "Software - Infrastructure", {"Systems", "Networks", "Cyber", "Data"}, 0.04, 0.4},
    {"Technology", "Semiconductors", {"Semiconductor", "Micro", "Photonics", "Silicon"}, 0.05, 0.4},
    {"Technology", "Computer Hardware", {"Devices", "Computing", "Robotics", "Quantum"}, 0.06, 0.6},
    {"Technology", "Communication Equipment", {"Wireless", "Optics", "Communications", "Telecom"}, 0.05, 0.6},
    {"Energy", "Oil & Gas E&P", {"Energy", "Petroleum", "Resources", "Oil"}, 0.04, 0.5},
    {"Energy", "Uranium", {"Uranium", "Nuclear", "Fuels", "Energy"}, 0.06, 0.7},
    {"Technology", "Solar", {"Solar", "Sun", "Power", "Renewables"}, 0.06, 0.6},
    {"Basic Materials", "Gold", {"Gold", "Mining", "Minerals", "Metals"}, 0.05, 0.7},
    {"Basic Materials", "Other Industrial Metals & Mining", {"Lithium", "Metals", "Mining", "Resources"}, 0.06, 0.7},
    {"Basic Materials", "Specialty Chemicals", {"Chemicals", "Materials", "Polymers", "Chem"}, 0.03, 0.4},
    {"Financial Services", "Banks - Regional", {"Bancorp", "Financial", "Bank", "Trust"}, 0.02, 0.3},
    {"Financial Services", "Capital Markets", {"Capital", "Holdings", "Markets", "Partners"}, 0.04, 0.5},
    {"Financial Services", "Insurance - Property & Casualty", {"Insurance", "Assurance", "Holdings", "Group"}, 0.02, 0.3},
    {"Consumer Cyclical", "Auto Manufacturers", {"Motors", "Automotive", "EV", "Mobility"}, 0.06, 0.6},
    {"Consumer Cyclical", "Specialty Retail", {"Retail", "Brands", "Outfitters", "Stores"}, 0.04, 0.5},
    {"Consumer Cyclical", "Restaurants", {"Kitchen", "Grill", "Foods", "Hospitality"}, 0.03, 0.4},
    {"Consumer Defensive", "Packaged Foods", {"Foods", "Nutrition", "Farms", "Organics"}, 0.03, 0.5},
    {"Consumer Defensive", "Beverages - Non-Alcoholic", {"Beverage", "Drinks", "Water", "Brands"}, 0.03, 0.5},
    {"Industrials", "Aerospace & Defense", {"Aerospace", "Defense", "Dynamics", "Space"}, 0.04, 0.5},
    {"Industrials", "Integrated Freight & Logistics", {"Logistics", "Freight", "Shipping", "Transport"}, 0.04, 0.5},
    {"Industrials", "Electrical Equipment & Parts", {"Electric", "Power", "Industries", "Technologies"}, 0.04, 0.5},
    {"Communication Services", "Internet Content & Information", {"Media", "Interactive", "Digital", "Social"}, 0.05, 0.6},
    {"Communication Services", "Entertainment", {"Entertainment", "Studios", "Games", "Media"}, 0.05, 0.6},
    {"Real Estate", "REIT - Office", {"Realty", "Properties", "REIT", "Estates"}, 0.02, 0.3},
    {"Utilities", "Utilities - Renewable", {"Renewables", "Power", "Utilities", "Green"}, 0.02, 0.3},
}};

// ticker_from reads up to three characters of a stem, so a new entry needs at least three.
constexpr std::array<const char*, 60> kNameStems{
    "Aurora",   "Beacon",   "Cobalt",    "Crescent",  "Summit",    "Harbor",   "Nova",      "Vertex",
    "Pioneer",  "Sterling", "Atlas",     "Meridian",  "Horizon",   "Cascade",  "Granite",   "Evergreen",
    "Silverline", "Bluewater", "Redwood", "Ironclad", "Lumen",     "Orion",    "Polaris",   "Sequoia",
    "Trident",  "Zenith",   "Keystone",  "Northstar", "Clearpath", "Falcon",   "Helix",     "Kinetic",
    "Lattice",  "Mosaic",   "Nimbus",    "Onyx",      "Prism",     "Radiant",  "Solstice",  "Tidal",
    "Vantage",  "Willow",   "Xenon",     "Arbor",     "Bravura",   "Catalyst", "Dynamo",    "Ember",
    "Fathom",   "Glacier",  "Halcyon",   "Ignite",    "Juniper",   "Kestrel",  "Lodestar",  "Monarch",
    "Nexus",    "Obsidian", "Paragon",   "Quartz"};

struct CountryDef {
  const char* code;  // empty: no country known
  // Relative weights, not percentages: build_universe adds them up first, and here they come to
  // 105.5. Rows can be added or changed without balancing the others.
  double weight;
  const char* form;  // company form suffix
  const char* exchange;
};
// A country may appear more than once to spread its companies over exchanges and company forms, as
// US does with weights 58 and 8. The last row also serves as the fallback of the weighted draw.
constexpr std::array<CountryDef, 22> kCountries{{
    {"US", 58, "Inc.", "NASDAQ"}, {"US", 8, "Corp.", "NYSE"},      {"CN", 7, "Ltd.", "NASDAQ"},
    {"IL", 4, "Ltd.", "NASDAQ"},  {"CA", 5, "Corp.", "NYSE American"}, {"GB", 3, "PLC", "NASDAQ"},
    {"HK", 3, "Holdings Ltd.", "NASDAQ"}, {"SG", 2, "Ltd.", "NASDAQ"}, {"KY", 2, "Holdings", "NASDAQ"},
    {"DE", 1, "AG", "NYSE"},      {"JP", 1, "K.K.", "NYSE"},      {"AU", 1, "Ltd.", "NASDAQ"},
    {"BR", 1, "S.A.", "NYSE"},    {"NL", 1, "N.V.", "NASDAQ"},    {"IE", 1, "PLC", "NYSE"},
    {"GR", 1, "Corp.", "NASDAQ"}, {"CH", 1, "AG", "NYSE"},        {"MX", 0.5, "S.A.B.", "NYSE"},
    {"IN", 0.5, "Ltd.", "NYSE"},  {"KR", 0.5, "Co., Ltd.", "NASDAQ"}, {"BM", 1, "Ltd.", "NYSE"},
    {"", 3, "Inc.", "OTC"},
}};

// A symbol that is present whatever the seed or the symbol count. Its price becomes the previous
// close; the live price is then drawn around it.
struct FixedSymbol {
  const char* ticker;
  const char* name;
  const char* sector;
  const char* industry;
  const char* country;
  const char* exchange;
  double price;
  // In millions to keep the table readable; build_universe multiplies by 1e6 before rounding to
  // whole shares.
  double shares_out_millions;
  bool etf;
};
// These rows take the first places in the symbol list, so their tickers are reserved before any
// are invented and the first row has index 0, the one pick_symbol_locked falls back on.
constexpr std::array<FixedSymbol, 10> kFixedSymbols{{
    {"AAPL", "Apple Inc.", "Technology", "Consumer Electronics", "US", "NASDAQ", 228.4, 15100, false},
    {"MSFT", "Microsoft Corporation", "Technology", "Software - Infrastructure", "US", "NASDAQ", 415.2, 7430, false},
    {"TSLA", "Tesla, Inc.", "Consumer Cyclical", "Auto Manufacturers", "US", "NASDAQ", 251.7, 3190, false},
    {"NVDA", "NVIDIA Corporation", "Technology", "Semiconductors", "US", "NASDAQ", 124.9, 24500, false},
    {"AMD", "Advanced Micro Devices, Inc.", "Technology", "Semiconductors", "US", "NASDAQ", 156.3, 1620, false},
    {"BRK.B", "Berkshire Hathaway Inc. Class B", "Financial Services", "Insurance - Diversified", "US", "NYSE",
     462.1, 1310, false},
    {"SPY", "SPDR S&P 500 ETF Trust", "Financial Services", "Exchange Traded Fund", "US", "NYSE Arca", 562.3, 910,
     true},
    {"QQQ", "Invesco QQQ Trust", "Financial Services", "Exchange Traded Fund", "US", "NASDAQ", 481.6, 590, true},
    {"IWM", "iShares Russell 2000 ETF", "Financial Services", "Exchange Traded Fund", "US", "NYSE Arca", 218.9, 380,
     true},
    {"NEWL", "Newlight Acquisition Corp.", "Financial Services", "Shell Companies", "US", "NASDAQ", 10.0, 23, false},
}};

// Direction of the price move of each kind, in declaration order: up, down, or either (0).
constexpr std::array<int, 11> kKindDirection{1, -1, 0, -1, 1, 1, 1, 1, -1, -1, 1};
// How often each kind fires, in the order above.
constexpr std::array<double, 11> kKindWeights{22, 10, 16, 6, 5, 9, 10, 6, 5, 6, 5};

// One kind of news story. make_article_locked fills the placeholders of headline, lead and detail
// with the same values, so a figure in the headline returns unchanged in the body.
struct NewsTemplate {
  const char* headline;  // {co} company, {t} ticker, {n} number, {p} percent, {r} ratio, {co2} another company
  // An unused second slot holds an empty string, which is skipped when the keywords are copied.
  // The first slot must be filled, because an alert takes up an article as breaking news only if
  // it has a keyword.
  std::array<const char*, 2> keywords;
  // Runs from -1 to 1. Each article shifts it by up to 0.08 either way and clamps it to that
  // range.
  float sentiment;
  const char* lead;    // the announcement, following "{co} ({exchange}: {t})"
  const char* detail;  // the paragraph after the lead
};
// Lead texts end without a full stop, because article_body and the summary add their own ending.
// Detail texts are complete sentences and go into a paragraph as they are.
constexpr std::array<NewsTemplate, 14> kNewsTemplates{{
    {"{co} Announces FDA Approval of Its Lead Candidate", {"FDA approval", "approval"}, 0.92f,
     "today announced that the U.S. Food and Drug Administration has approved its lead candidate",
     "The approval follows a priority review and covers the full indicated population studied in the pivotal "
     "program. The company expects to begin a commercial launch in the coming quarter and has built out its "
     "sales force ahead of the decision."},
    {"{co} Receives ${n} Million Contract from U.S. Department of Defense", {"contract", "defense"}, 0.85f,
     "today announced the award of a ${n} million contract from the U.S. Department of Defense",
     "The firm-fixed-price contract has a base period of two years with three option years. Work will be "
     "performed at the company's existing facilities, and deliveries are expected to begin within six months."},
    {"{co} Reports Quarterly Revenue of ${n} Million, Up {p}% Year Over Year", {"earnings", "revenue"}, 0.6f,
     "today reported financial results for the quarter, with revenue of ${n} million, up {p}% year over year",
     "Gross margin expanded on a better product mix, and operating expenses grew more slowly than revenue. "
     "Management raised its outlook for the full year and will discuss the results on a conference call this "
     "afternoon."},
    {"{co} Announces ${n} Million Registered Direct Offering", {"offering", "dilution"}, -0.8f,
     "today announced that it has entered into securities purchase agreements for a ${n} million registered "
     "direct offering",
     "The offering is priced at the market under applicable rules and is expected to close on or about the "
     "second trading day after pricing, subject to customary closing conditions. The company intends to use the "
     "net proceeds for working capital and general corporate purposes."},
    {"{co} Enters Definitive Merger Agreement with {co2}", {"merger", "acquisition"}, 0.88f,
     "today announced that it has entered into a definitive merger agreement with {co2}",
     "Under the terms of the agreement, shareholders will receive a combination of cash and stock representing "
     "a premium of {p}% to the last closing price. The boards of directors of both companies have unanimously "
     "approved the transaction, which is expected to close in the second half of the year."},
    {"{co} Announces 1-for-{r} Reverse Stock Split", {"reverse split", ""}, -0.55f,
     "today announced that its board of directors has approved a 1-for-{r} reverse split of its common stock",
     "The reverse split is intended to bring the company back into compliance with the minimum bid price "
     "requirement of its listing exchange. The common stock will begin trading on a split-adjusted basis under "
     "a new CUSIP number; no fractional shares will be issued."},
    {"{co} Partners with {co2} to Expand Distribution", {"partnership", ""}, 0.7f,
     "today announced a strategic partnership with {co2} to expand the distribution of its products",
     "The multi-year agreement gives the company access to {co2}'s channels in North America and Europe. The "
     "two companies will also collaborate on joint marketing programs beginning next quarter."},
    {"{co} Shares Halted Pending News", {"halt", ""}, 0.0f,
     "shares were halted by the exchange pending the release of news",
     "The company has not yet commented on the reason for the halt. Trading is expected to resume once the "
     "announcement has been disseminated."},
    {"{co} Receives Nasdaq Notice Regarding Minimum Bid Price", {"delisting notice", ""}, -0.72f,
     "today announced that it received a notification letter regarding the minimum bid price requirement",
     "The notice has no immediate effect on the listing of the company's common stock. The company has 180 "
     "calendar days to regain compliance and intends to monitor the closing bid price and consider its "
     "options, including a reverse stock split."},
    {"Analyst Upgrades {co} to Buy, Raises Price Target to ${n}", {"upgrade", "price target"}, 0.75f,
     "was upgraded to Buy from Hold by an analyst who raised the price target to ${n}",
     "The analyst cited improving unit economics, a stronger pipeline and a valuation that leaves room for "
     "upside. The new target implies a gain of {p}% from the last close."},
    {"{co} Announces Positive Topline Results from Phase 3 Trial", {"phase 3", "topline"}, 0.95f,
     "today announced positive topline results from its Phase 3 trial, which met its primary endpoint",
     "The trial enrolled patients at sites across the United States and Europe, and the treatment was "
     "generally well tolerated, with a safety profile consistent with earlier studies. The company plans to "
     "submit a marketing application later this year."},
    {"{co} Prices Public Offering of Common Stock", {"offering", ""}, -0.85f,
     "today announced the pricing of an underwritten public offering of its common stock for gross proceeds of "
     "${n} million",
     "The underwriters have a 30-day option to purchase up to an additional 15% of the shares offered. The "
     "offering is expected to close on or about the first business day after pricing."},
    {"{co} Awarded Patent for Core Technology", {"patent", ""}, 0.5f,
     "today announced that it has been granted a patent covering its core technology",
     "The patent extends the company's intellectual property protection into the next decade and strengthens "
     "its position in ongoing licensing discussions."},
    {"{co} Announces Share Buyback Program of ${n} Million", {"buyback", ""}, 0.65f,
     "today announced that its board of directors has authorized a share repurchase program of up to ${n} "
     "million",
     "Repurchases may be made from time to time in the open market or in privately negotiated transactions. "
     "The program does not obligate the company to acquire any particular number of shares and may be "
     "suspended at any time."},
}};

constexpr std::array<const char*, 10> kCities{"NEW YORK",  "BOSTON",    "SAN DIEGO", "AUSTIN",   "CHICAGO",
                                             "SAN JOSE",  "VANCOUVER", "TEL AVIV",  "SHANGHAI", "LONDON"};
constexpr std::array<const char*, 8> kExecutives{"Michael Chen", "Sarah Lindqvist", "David Okafor",
                                                 "Rebecca Moreno", "James Whitfield", "Anika Patel",
                                                 "Thomas Berger", "Laura Kim"};
constexpr std::array<const char*, 5> kQuotes{
    "This is an important milestone for our company and for the customers we serve",
    "We believe this positions us well for the next stage of our growth",
    "Our team has executed with discipline, and today's news reflects that work",
    "We remain focused on creating long-term value for our shareholders",
    "We are pleased with the progress and look forward to sharing further updates"};

// One origin of articles. The same source may occur in several rows with different providers and
// id prefixes, so the source alone doesn't identify a row.
struct SourceDef {
  const char* source;
  const char* provider;
  const char* prefix;
  // A relative weight, added up at each draw; the rows do not have to sum to 100.
  double weight;
  bool press_release;  // the body is the company's release; otherwise a short news story about it
};
// The last row has neither source nor provider, so that clients also meet articles of unknown
// origin. Such an article still gets an id, and "wire" takes the place of the source in its link.
constexpr std::array<SourceDef, 12> kSources{{
    {"benzinga", "BZ", "BZ", 28, true},
    {"dow jones", "DJ-N", "DJ", 12, false},
    {"dowjones", "DJ-N", "DJW", 3, false},
    {"fly on the wall", "FLY", "FLY", 9, false},
    {"alpaca", "ALP", "ALP", 10, true},
    {"ibkr-bz", "BZ", "IBZ", 10, true},
    {"ibkr-djnl", "DJ-RTG", "IDJ", 5, false},
    {"ibkr-djnl", "DJ-RTS", "IDJS", 3, false},
    {"ibkr-fly", "FLY", "IFLY", 6, false},
    {"globenewswire", "GNW", "GNW", 9, true},
    {"reuters", "RTRS", "RTR", 3, false},
    {"", "", "UNK", 2, true},
}};

constexpr std::array<const char*, 12> kAuthors{
    "Jordan Ellis", "Priya Raman", "Marcus Hale",  "Elena Ostrova", "Sam Whitaker", "Lucía Fernández",
    "Chen Wei",     "Ava Thompson", "Noah Brennan", "Fatima Noor",   "Oliver Grant", "Hannah Weiss"};

// make_pattern_locked works out the direction from these strings. A new bearish type must contain
// "bear" or be named in the test there, and one without a side belongs in kNeutralPatterns;
// anything else counts as long.
constexpr std::array<const char*, 16> kPatternTypes{
    "bull_flag",     "bear_flag",           "cup_and_handle",   "ascending_triangle",
    "descending_triangle", "double_bottom", "double_top",       "head_and_shoulders",
    "inverse_head_and_shoulders", "falling_wedge", "rising_wedge", "vwap_reclaim",
    "opening_range_breakout", "symmetrical_triangle", "inside_bar", "volatility_squeeze"};
// Patterns that set up a break either way: their direction is "neutral".
constexpr std::array<std::string_view, 3> kNeutralPatterns{"symmetrical_triangle", "inside_bar",
                                                           "volatility_squeeze"};

// Works on its own copy of the text. The search resumes behind the inserted text, so a replacement
// that itself contains `what` isn't replaced again and the loop ends. `what` must not be empty,
// since an empty string is found at every position.
std::string replace_all(std::string text, std::string_view what, const std::string& with) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

// Looks at the time of day only, so a Saturday gets the same session names as a weekday.
std::string session_of(TimePoint t) {
  auto secs = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  // The remainder of a negative number is negative in C++; adding a day and taking the remainder
  // again gives 0 to 86399 for times before 1970 too.
  auto of_day = ((secs % 86400) + 86400) % 86400;
  // Eastern session times expressed in UTC (standard time).
  if (of_day >= 9 * 3600 && of_day < 14 * 3600 + 1800) return "premarket";
  // Each range includes its start and leaves out its end: 14:30:00 UTC, second 52200, is already
  // "regular", and 21:00:00, second 75600, is "afterhours".
  if (of_day >= 14 * 3600 + 1800 && of_day < 21 * 3600) return "regular";
  if (of_day >= 21 * 3600) return "afterhours";
  return "overnight";
}

// Builds a ticker from the initials of the name and gives the first one that is not in `used`. The
// caller must add the result to `used` itself, or the next company could receive the same one.
std::string ticker_from(std::mt19937_64& rng, const std::string& stem, const std::string& word,
                        const std::set<std::string>& used) {
  // std::toupper is defined only for values of unsigned char and EOF, so a char that may be
  // negative is converted first.
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  std::vector<std::string> candidates;
  // Candidates are in order of preference, not length. "Aurora" with "Cloud" gives AC, AUC, AUCL,
  // ACL and AURC, and the first free one wins.
  candidates.push_back({upper(stem[0]), upper(word[0])});
  candidates.push_back({upper(stem[0]), upper(stem[1]), upper(word[0])});
  candidates.push_back({upper(stem[0]), upper(stem[1]), upper(word[0]), upper(word[1])});
  candidates.push_back({upper(stem[0]), upper(word[0]), upper(word[1])});
  candidates.push_back({upper(stem[0]), upper(stem[1]), upper(stem[2]), upper(word[0])});
  for (const auto& c : candidates) {
    if (!used.contains(c)) return c;
  }
  // With all the initials taken, random letters follow the stem's first letter. The loop ends only
  // if a ticker is still free; there are 26 + 676 + 17576 = 18278 of two to four letters for each
  // first letter.
  for (;;) {
    std::string t{upper(stem[0])};
    // index_below gives 0 to 2, so the length is 2 to 4, the first letter included.
    std::size_t len = 2 + index_below(rng, 3);
    while (t.size() < len) t += static_cast<char>('A' + index_below(rng, 26));
    if (!used.contains(t)) return t;
  }
}

// Rounds to the nearest whole share instead of cutting off the fraction. The value must fit into
// 64 bits.
std::int64_t to_shares(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// The time `back` before `now`, counting only weekdays and the day of `now`.
TimePoint weekday_time_before(TimePoint now, microseconds back) {
  // Walks back day by day, taking from `left` the time each day offers. From Monday 10:00 and 24
  // hours back, Monday offers 10 hours, Sunday and Saturday none, and the remaining 14 come off
  // the end of Friday, which gives Friday 10:00.
  constexpr std::int64_t kDay = 86'400'000'000;
  std::int64_t t = now.time_since_epoch().count();
  std::int64_t left = back.count();
  // The day of `now` counts in full even on a weekend, so it has to be remembered before t moves.
  const std::int64_t today = t / kDay;
  for (;;) {
    // At midnight t belongs to the day that is ending. Without the - 1 the day would be the one
    // just starting, no time would be available in it, and t would stay where it is for ever.
    std::int64_t day = (t - 1) / kDay;  // the day of the instant just before t
    // Day 0 gives 4, Thursday, and day 3 gives 0, Sunday.
    std::int64_t dow = (day + 4) % 7;    // 1970-01-01 was a Thursday; 0 is Sunday
    std::int64_t available = (dow == 0 || dow == 6) && day != today ? 0 : t - day * kDay;
    if (left <= available) return TimePoint(microseconds(t - left));
    // The day is used up: its share is taken off and t goes to its midnight, from where the next
    // round sees the day before.
    left -= available;
    t = day * kDay;
  }
}

// A stored alert as a fixed point of a symbol's price path (time in microseconds since the epoch).
struct PriceAnchor {
  std::int64_t t;
  double price;
  // Added to the volume of the candles that cover the anchor. It is zero for the anchor that
  // candles() makes up for a symbol without alerts.
  std::int64_t volume;
};

// A symbol's log price over time for one bar size: a random walk of one increment per bar, bent so that it
// passes through every anchor (a Brownian bridge between neighbouring anchors) and running freely before
// the first anchor and after the last. The increments depend only on the bar, so a request repeated a
// little later draws the same finished bars as long as no anchor was added.
class PricePath {
 public:
  // `anchors` sorted by time, not empty; [from, to] the times asked for.
  template <typename Increment>
  PricePath(std::vector<PriceAnchor> anchors, std::int64_t step_us, std::int64_t from, std::int64_t to,
            Increment&& increment)
      : step_us_(step_us) {
    // Only the last anchor at or before `from` and the later ones shape the bars asked for; an anchor too
    // many bars back is left out and the path runs freely back from the next one.
    constexpr std::int64_t kMaxCells = 250'000;
    // (Half a bar earlier: the first bar also spans the alerts whose nearest bar start it is.)
    auto first = std::upper_bound(anchors.begin(), anchors.end(), from - step_us / 2,
                                  [](std::int64_t t, const PriceAnchor& a) { return t < a.t; });
    // upper_bound found the first anchor after the start, so the one before it, if there is one,
    // is the left end of the bridge the first bar lies on.
    if (first != anchors.begin()) {
      --first;
      // Going back to a distant anchor costs one walk step per bar. With one-second bars the limit
      // of 250,000 is about 2.9 days. The distant anchor is dropped only when a later one exists,
      // because the path needs at least one.
      if ((from - first->t) / step_us > kMaxCells && std::next(first) != anchors.end()) ++first;
    }
    anchors.erase(anchors.begin(), first);
    anchors_ = std::move(anchors);
    // Working with logarithms makes increments relative and keeps each price positive after exp.
    // Anchor prices must therefore be above zero; make_alert_locked holds them at 0.01 or more.
    for (const auto& a : anchors_) log_prices_.push_back(std::log(a.price));
    // The walk is read at the anchors as well as at the times asked for, so the cells have to
    // cover both, whichever reaches further.
    first_cell_ = cell_of(std::min(from, anchors_.front().t));
    std::int64_t last_cell = cell_of(std::max(to, anchors_.back().t));
    // Holds the walk's value at each bar boundary, one more than there are bars. Cells 10 to 12
    // are three bars with four boundaries: 12 - 10 + 2 = 4.
    walk_.assign(static_cast<std::size_t>(last_cell - first_cell_ + 2), 0.0);
    // The walk starts at 0 wherever the first cell happens to be. That is harmless because
    // log_price uses only differences between two points of the walk, and those depend on the
    // increments between them alone.
    for (std::size_t i = 1; i < walk_.size(); ++i) {
      walk_[i] = walk_[i - 1] + increment(first_cell_ + static_cast<std::int64_t>(i) - 1);
    }
  }

  // The log price at t. Between two anchors it is the straight line joining them plus the walk,
  // less the walk's own drift, so both ends are met exactly; outside them it is the nearest anchor
  // plus a bounded walk.
  double log_price(std::int64_t t) const {
    auto next = std::upper_bound(anchors_.begin(), anchors_.end(), t,
                                 [](std::int64_t v, const PriceAnchor& a) { return v < a.t; });
    // t is at or after the last anchor. Nothing further on pins the path, so the walk's distance
    // from the anchor is bounded.
    if (next == anchors_.end()) return log_prices_.back() + bounded(walk(t) - walk(anchors_.back().t));
    auto n = static_cast<std::size_t>(next - anchors_.begin());
    // t is before the first anchor: the same walk, read backwards from it.
    if (n == 0) return log_prices_[0] + bounded(walk(t) - walk(anchors_[0].t));
    const PriceAnchor& a = anchors_[n - 1];
    const PriceAnchor& b = anchors_[n];
    // upper_bound guarantees a.t <= t < b.t, so the divisor is above zero even if several anchors
    // share a time; the last of those is then `a`.
    double frac = static_cast<double>(t - a.t) / static_cast<double>(b.t - a.t);
    double drift = walk(b.t) - walk(a.t);
    // Suppose the log prices are 1.0 and 1.2 and the walk goes from 0 to 0.5, passing 0.3 halfway.
    // The middle is 1.0 + 0.1 + 0.3 - 0.25 = 1.15, and towards the end the sum approaches 1.0 +
    // 0.2 + 0.5 - 0.5 = 1.2.
    return log_prices_[n - 1] + frac * (log_prices_[n] - log_prices_[n - 1]) + (walk(t) - walk(a.t)) - frac * drift;
  }

  // The infinite defaults are neutral for min and max: when a bar has no anchors, its high and low
  // stay as the path made them, without a special case.
  struct Extremes {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    std::int64_t volume = 0;
  };
  // Lowest and highest anchor price in [from, to), and the volume of those anchors.
  Extremes extremes(std::int64_t from, std::int64_t to) const {
    Extremes e;
    // lower_bound includes an anchor exactly at `from`, and the loop stops before one exactly at
    // `to`.
    auto it = std::lower_bound(anchors_.begin(), anchors_.end(), from,
                               [](const PriceAnchor& a, std::int64_t v) { return a.t < v; });
    for (; it != anchors_.end() && it->t < to; ++it) {
      e.low = std::min(e.low, it->price);
      e.high = std::max(e.high, it->price);
      e.volume += it->volume;
    }
    return e;
  }

 private:
  std::int64_t cell_of(std::int64_t t) const {
    // Division cuts towards zero, which would put times just before 1970 into cell 0. Taking one
    // off makes it round down: with steps of 5 seconds, t = -1 belongs to cell -1.
    std::int64_t c = t / step_us_;
    return (t % step_us_ != 0 && t < 0) ? c - 1 : c;
  }
  // Away from the anchors the walk may wander for years of daily bars: it is held softly within a factor
  // of four of the nearest anchor's price.
  static double bounded(double deviation) {
    // tanh is nearly the identity for small values and levels off at 1. A deviation of 0.1 stays
    // about 0.0998, while one of log 4 shrinks to about 1.056, a factor of 2.87 instead of 4.
    const double limit = std::log(4.0);
    return limit * std::tanh(deviation / limit);
  }
  // The walk at time t, linear inside a bar.
  double walk(std::int64_t t) const {
    std::int64_t c = cell_of(t);
    // The upper limit is size - 2 because the interpolation also reads element i + 1. The
    // constructor makes at least two elements, so the range is never empty.
    auto i = static_cast<std::size_t>(std::clamp<std::int64_t>(c - first_cell_, 0, static_cast<std::int64_t>(walk_.size()) - 2));
    // The part of the bar that has passed at t, from 0 at its start up to, but not including, 1.
    double frac = static_cast<double>(t - c * step_us_) / static_cast<double>(step_us_);
    return walk_[i] + frac * (walk_[i + 1] - walk_[i]);
  }

  std::int64_t step_us_;
  std::vector<PriceAnchor> anchors_;
  // Parallel to anchors_: element i is the logarithm of anchor i's price, computed once because
  // each bar needs it several times.
  std::vector<double> log_prices_;
  // The cell at whose start the walk has the value walk_[0]; subtracting it turns a cell number
  // into an index.
  std::int64_t first_cell_ = 0;
  std::vector<double> walk_;
};

// Handles one character at a time, so the ampersands it writes are not escaped again. An
// apostrophe passes through, so the result belongs in element text or in an attribute with double
// quotes.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The input of article_body. Its texts are plain, and article_body escapes them as it inserts
// them. make_article_locked fills it by position, so the order of the fields matters.
struct ArticleFacts {
  // A reference, so the facts must not outlive the symbol they describe.
  const Symbol& symbol;
  std::string listing;  // "Company (EXCHANGE: TICKER)"
  std::string lead;
  std::string detail;
  const char* city;
  const char* executive;
  const char* quote;
  std::string date;  // YYYY-MM-DD
  std::string url;
  bool press_release;
};

// The HTML body of an article: a company release with highlights, a quotation, an "About" section and the
// usual forward-looking statements; or a short news story with the stock's figures.
std::string article_body(const ArticleFacts& f) {
  const Symbol& s = f.symbol;
  std::string html;
  // Wraps text that is HTML already. Escaping is left to the caller, since several paragraphs
  // contain tags of their own.
  auto p = [&](const std::string& text) { html += "<p>" + text + "</p>"; };
  if (f.press_release) {
    // The lead continues the sentence that the listing begins, so the two are joined with a comma
    // and the full stop is added here.
    p("<strong>" + html_escape(f.city) + ", " + f.date + "</strong> &mdash; " + html_escape(f.listing) + ", " +
      html_escape(f.lead) + ".");
    p(html_escape(f.detail));
    html += "<h3>Highlights</h3><ul>";
    html += "<li>Listed on " + html_escape(s.exchange) + " under the ticker <code>" + html_escape(s.ticker) +
            "</code></li>";
    html += "<li>Float of " + format_float(s.float_shares) + " shares, " +
            format_float(s.shares_outstanding) + " outstanding</li>";
    html += "<li>Previous close " + fmt_money(s.prev_close) + "</li></ul>";
    html += "<blockquote>&ldquo;" + html_escape(f.quote) + ",&rdquo; said " + html_escape(f.executive) +
            ", Chief Executive Officer.</blockquote>";
    html += "<h3>About " + html_escape(s.company_name) + "</h3>";
    p(html_escape(s.company_name) + " is a " + html_escape(s.industry) + " company in the " +
      html_escape(s.sector) + " sector. For more information, visit <a href=\"https://investors.example.com/" +
      html_escape(s.ticker) + "\">the company's investor relations site</a>.");
    html += "<hr><h4>Forward-Looking Statements</h4>";
    p("<em>This press release contains forward-looking statements within the meaning of the Private "
      "Securities Litigation Reform Act of 1995. Actual results may differ materially from those expressed "
      "or implied by such statements, and the company undertakes no obligation to update them.</em>");
    // A dot in the ticker would start another label of the host name, so it becomes a hyphen: A.B
    // turns into A-B.
    p("Investor contact: investors@" + replace_all(html_escape(s.ticker), ".", "-") + ".example.com");
  } else {
    p(html_escape(f.listing) + " " + html_escape(f.lead) + ", according to a statement released on " + f.date +
      ".");
    p(html_escape(f.detail));
    // Either branch of the condition brings its own full stop, so the sentence ends properly
    // whether or not the short interest is known.
    p("Shares of " + html_escape(s.ticker) + " closed at " + fmt_money(s.prev_close) +
      " in the previous session; the stock has a float of " + format_float(s.float_shares) + " shares" +
      (s.short_percent ? ", with " + fmt_fixed(*s.short_percent, 1) + "% of it sold short." : std::string(".")));
    // Some articles have no link; the paragraph is then left out rather than pointing nowhere.
    if (!f.url.empty()) p("<a href=\"" + html_escape(f.url) + "\">Read the full story</a>");
  }
  return html;
}

}  // namespace

// --- construction ---------------------------------------------------------------------------------

Market::Market(const Options& options) : options_(options), started_(now_us()), rng_(mix(options.seed)) {
  build_universe();
  // state_[i] belongs to symbols_[i]. The rest of the class gets from a symbol to its state by
  // index, so neither vector may be reordered or resized alone.
  state_.resize(symbols_.size());
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    auto& st = state_[i];
    const auto& s = symbols_[i];
    // The day opens at the previous close moved by a normal draw with half the daily deviation. A
    // large negative draw could bring the price near zero, hence the floor of 0.05 on the next
    // line.
    double open = s.prev_close * (1 + std::normal_distribution<double>(0, s.daily_sigma * 0.5)(rng_));
    st.price = round_price(std::max(open, 0.05));
    st.day_high = st.price;
    st.day_low = st.price;
    st.vwap = st.price;
  }
  seed_histories();
}

// Fills symbols_ with the fixed rows first, then invents companies until the count is reached.
// `used` holds the tickers given out so far, which keeps them unique, as find() returns the first
// match only.
void Market::build_universe() {
  std::set<std::string> used;
  for (const auto& f : kFixedSymbols) {
    Symbol s;
    s.ticker = f.ticker;
    s.company_name = f.name;
    s.sector = f.sector;
    s.industry = f.industry;
    s.country = std::string(f.country);
    s.exchange = f.exchange;
    s.is_etf = f.etf;
    s.has_bars = s.ticker != kNoBarsSymbol;
    s.prev_close = f.price;
    s.shares_outstanding = to_shares(f.shares_out_millions * 1e6);
    s.float_shares = to_shares(static_cast<double>(s.shares_outstanding) * (f.etf ? 1.0 : 0.97));
    s.shortable_shares = s.float_shares / 4;
    if (!f.etf) s.short_percent = round_to(uniform(rng_, 0.5, 3.5), 0.01);
    // Between 0.4 and 2 percent of the shares outstanding change hands on an average day.
    s.avg_volume = to_shares(static_cast<double>(s.shares_outstanding) * uniform(rng_, 0.004, 0.02));
    s.daily_sigma = f.etf ? 0.01 : 0.02;
    // Activity is the weight in pick_symbol_locked, so a symbol without bars has no share in the
    // draw of alerts and articles, though it can still be looked up.
    s.activity = s.has_bars ? 0.6 : 0.0;
    // Derived from the seed and the ticker rather than drawn from rng_, so a symbol's candle noise
    // does not depend on its place in the list.
    s.noise_seed = mix(options_.seed ^ std::hash<std::string>{}(s.ticker));
    // Has to come before the move on the next line, which leaves s without a usable ticker.
    used.insert(s.ticker);
    symbols_.push_back(std::move(s));
  }
  double country_total = 0;
  for (const auto& c : kCountries) country_total += c.weight;

  // The fixed symbols are the minimum: a smaller symbol_count adds nothing and removes nothing.
  while (symbols_.size() < std::max<std::size_t>(options_.symbol_count, kFixedSymbols.size())) {
    const auto& ind = pick(rng_, kIndustries);
    std::string stem = pick(rng_, kNameStems);
    std::string word = pick(rng_, ind.name_words);
    double r = uniform(rng_, 0, country_total);
    // Used when rounding leaves r at or above the last weight after all the subtractions.
    const CountryDef* country = &kCountries.back();
    // A weighted draw: r loses the weight of each row it passes. With r = 60 the first row takes
    // off 58, and the remaining 2 is below 8, so the second row is chosen.
    for (const auto& c : kCountries) {
      if (r < c.weight) {
        country = &c;
        break;
      }
      r -= c.weight;
    }
    Symbol s;
    s.ticker = ticker_from(rng_, stem, word, used);
    s.company_name = stem + " " + word + " " + country->form;
    s.sector = ind.sector;
    s.industry = ind.industry;
    // An empty code leaves the country at its default value instead of storing an empty string.
    if (country->code[0] != '\0') s.country = std::string(country->code);
    s.exchange = country->exchange;
    // This one draw steers the ranges of price, market value, volume, volatility and activity
    // below, so that the figures of a company fit together.
    bool small = chance(rng_, ind.small_cap);
    s.prev_close = round_price(small ? log_uniform(rng_, 0.4, 12) : log_uniform(rng_, 8, 350));
    double market_cap = small ? log_uniform(rng_, 4e6, 6e8) : log_uniform(rng_, 5e8, 8e10);
    // The number of shares follows from value and price, with a minimum of 500,000. A value of 4
    // million at a price of 12 would give only 333,333 and is raised.
    s.shares_outstanding = std::max<std::int64_t>(500'000, to_shares(market_cap / s.prev_close));
    // A fraction of at most 0.95 keeps the float below the shares outstanding, and the shortable
    // shares in turn are a part of the float.
    s.float_shares = to_shares(static_cast<double>(s.shares_outstanding) * uniform(rng_, 0.25, 0.95));
    s.shortable_shares = to_shares(static_cast<double>(s.float_shares) * uniform(rng_, 0.05, 0.6));
    // About 15 percent of the invented symbols have no short interest, so readers have to cope
    // with its absence.
    if (chance(rng_, 0.85)) s.short_percent = round_to(uniform(rng_, 0.3, small ? 38 : 12), 0.01);
    // Reverse splits are given only to small companies priced under five dollars, a quarter of
    // them. Ratio and date are set together.
    if (small && s.prev_close < 5 && chance(rng_, 0.25)) {
      static constexpr std::array<int, 7> ratios{5, 8, 10, 15, 20, 25, 50};
      s.reverse_split_ratio = pick(rng_, ratios);
      auto days = static_cast<long>(uniform(rng_, 20, 700));
      // Goes to midnight UTC, back 20 to 699 whole days, then to 13:00, so the date is a full day
      // count however late the server was started.
      auto when = std::chrono::floor<std::chrono::days>(now_us()) - std::chrono::days(days) + hours(13);
      s.reverse_split = std::chrono::time_point_cast<microseconds>(when);
    }
    s.avg_volume = to_shares(static_cast<double>(s.float_shares) * (small ? uniform(rng_, 0.02, 0.6)
                                                                           : uniform(rng_, 0.003, 0.03)));
    // Small companies move more, and the next line also makes them more active: a weight of up to
    // 8 against 1.2, so most of their kind turn up in alerts more often.
    s.daily_sigma = ind.sigma * (small ? uniform(rng_, 1.0, 2.5) : uniform(rng_, 0.4, 1.0));
    s.activity = small ? log_uniform(rng_, 0.5, 8) : log_uniform(rng_, 0.1, 1.2);
    s.noise_seed = mix(options_.seed ^ std::hash<std::string>{}(s.ticker));
    used.insert(s.ticker);
    symbols_.push_back(std::move(s));
  }
}

// Builds the past by calling the same generators as the live methods, with older times. The lock
// is taken once here because those helpers take none.
void Market::seed_histories() {
  std::lock_guard lock(mutex_);
  auto now = now_us();
  // Articles first, so that seeded alerts can refer to them.
  auto article_span = std::chrono::duration_cast<microseconds>(hours(48));
  for (std::size_t i = 0; i < options_.history_articles; ++i) {
    // Spreads the articles evenly, oldest first. With 96 of them the first is 48 hours old, one
    // follows every half hour, and the last is 30 minutes old. Multiplying before dividing loses
    // less than a microsecond per article.
    auto at = now - article_span + article_span * static_cast<std::int64_t>(i) /
                                       static_cast<std::int64_t>(std::max<std::size_t>(options_.history_articles, 1));
    store_article_locked(make_article_locked(at, std::nullopt, false));
  }
  // The scripted article for sanitiser tests, half an hour old.
  {
    Article a;
    // A fixed id, so that a test can ask for this article by name through article().
    a.id = std::string(kScriptedArticleId);
    a.source = "benzinga";
    a.provider = "BZ";
    a.symbols = {"AAPL"};
    a.headline = "Markup Test: Article Body With Embedded Script";
    a.summary = "<p>This article carries <b>markup</b> that a reader must sanitise.</p>";
    a.url = "https://news.example.com/benzinga/" + a.id;
    a.author = "Test Desk";
    a.timestamp = now - std::chrono::duration_cast<microseconds>(minutes(30));
    a.created_at = a.timestamp + seconds(2);
    a.content =
        "<p>Safe opening paragraph with <em>emphasis</em>.</p>"
        "<script>document.title='script-ran';window.__scriptRan=true;</script>"
        "<p><img src=\"x-missing-image\" onerror=\"document.title='onerror-ran';window.__onerrorRan=true\" "
        "alt=\"broken\"></p>"
        "<p>Closing paragraph with a <a href=\"https://example.com/more\">link</a>.</p>";
    a.has_content = true;
    // Added directly instead of through store_article_locked, so no symbol points to it yet; the
    // rebuild at the end of this method makes that link.
    articles_.push_back(std::move(a));
  }
  // Alerts over the last three weekdays (and today, whatever day it is), so that each lies in a daily bar.
  auto alert_span = std::chrono::duration_cast<microseconds>(hours(72));
  for (std::size_t i = 0; i < options_.history_alerts; ++i) {
    // Shrinks from 72 hours towards the present: with 72 alerts the first lies 72 hours back and
    // the last one hour. They have to be made oldest first, because each alert starts from the
    // price and the day's high and low that the one before it left.
    auto back = alert_span - alert_span * static_cast<std::int64_t>(i) /
                                 static_cast<std::int64_t>(std::max<std::size_t>(options_.history_alerts, 1));
    auto at = weekday_time_before(now, back);
    auto g = make_alert_locked(at);
    if (g.breaking_article) store_article_locked(*g.breaking_article);
    store_alert_locked(g.alert);
  }
  // Articles that fired with seeded alerts were appended out of time order, and the scripted article was
  // inserted: sort by time and rebuild the per-symbol links to the newest article.
  std::stable_sort(articles_.begin(), articles_.end(),
                   [](const Article& x, const Article& y) { return x.timestamp < y.timestamp; });
  // The links are positions, and sorting has moved the articles, so each old link is void and must
  // be cleared, also for symbols that no kept article mentions.
  for (auto& st : state_) st.latest_article.reset();
  // Goes from oldest to newest, so the last assignment for a symbol is its newest article.
  for (std::size_t i = 0; i < articles_.size(); ++i) {
    for (const auto& t : articles_[i].symbols) {
      if (const Symbol* s = find(t)) state_[static_cast<std::size_t>(s - symbols_.data())].latest_article = i;
    }
  }
  // The links just written count from the front of the deque as it is now. Setting the number of
  // dropped articles to zero makes latest_article_locked read them the same way.
  articles_dropped_ = 0;
}

// Compares exactly, upper and lower case included, and gives null for an unknown ticker. Callers
// subtract symbols_.data() from the result to get the index into state_. It takes no lock:
// symbols_ is filled during construction and only read by the methods after that.
const Symbol* Market::find(std::string_view ticker) const {
  for (const auto& s : symbols_) {
    if (s.ticker == ticker) return &s;
  }
  return nullptr;
}

// --- generation -----------------------------------------------------------------------------------

std::size_t Market::pick_symbol_locked() {
  double total = 0;
  for (const auto& s : symbols_) total += s.activity;
  double r = uniform(rng_, 0, total);
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    if (r < symbols_[i].activity) return i;
    r -= symbols_[i].activity;
  }
  // Reached only when rounding leaves a remainder after the last symbol.
  return 0;
}

// The symbol's newest article if it is still held and at most 90 minutes older than `now`,
// otherwise null. The pointer leads into articles_, so it is good only while the lock is held and
// nothing is stored.
const Article* Market::latest_article_locked(std::size_t symbol_index, TimePoint now) const {
  const auto& st = state_[symbol_index];
  if (!st.latest_article) return nullptr;
  std::size_t pos = *st.latest_article;
  // A link counts the articles dropped so far as well. With 5 dropped, link 7 is element 2, while
  // link 3 points to an article that is gone. Testing for the smaller value first keeps the
  // unsigned subtraction from wrapping.
  if (pos < articles_dropped_ || pos - articles_dropped_ >= articles_.size()) return nullptr;
  const Article& a = articles_[pos - articles_dropped_];
  if (now - a.timestamp > std::chrono::duration_cast<microseconds>(minutes(90))) return nullptr;
  return &a;
}

// Creates an alert and moves its symbol's price, high, low, volume and average on the way. It does
// not store the alert or a fresh article; the caller does that, and the id is given only then.
GeneratedAlert Market::make_alert_locked(TimePoint at) {
  GeneratedAlert out;
  std::size_t si = pick_symbol_locked();
  const Symbol& sym = symbols_[si];
  auto& st = state_[si];

  // `kind` is the index into the direction table, the weight table and types::kAllAlertTypes, and
  // it selects the case in the switch below. All four must keep the same order.
  double kind_total = 0;
  for (double w : kKindWeights) kind_total += w;
  double r = uniform(rng_, 0, kind_total);
  int kind = 0;
  // Stops at 10 at the latest, so a rounding remainder ends up with the last kind. With r = 30 the
  // first weight takes off 22, and 8 is below 10, which gives kind 1.
  for (; kind < 10; ++kind) {
    if (r < kKindWeights[static_cast<std::size_t>(kind)]) break;
    r -= kKindWeights[static_cast<std::size_t>(kind)];
  }
  const int direction = kKindDirection[static_cast<std::size_t>(kind)];

  // Move the price in the direction of the alert, kept within a plausible band around the close.
  double dir = direction != 0 ? direction : (chance(rng_, 0.6) ? 1.0 : -1.0);
  // The size is a fraction: at least 0.2 percent, so that an alert has a visible move, and at most
  // 25 percent.
  double size = std::min(0.25, std::abs(std::normal_distribution<double>(0, sym.daily_sigma * 0.35)(rng_)) + 0.002);
  double before = st.price;
  double after = before * (1 + dir * size);
  // A new high of day must pass the old one, whatever the price was before. With a high of 10 and
  // a size of 0.02 the price becomes at least 10.06, unless the band below holds it back. The next
  // line does the same for lows.
  if (kind == 0) after = std::max(after, st.day_high * (1 + size * 0.3));
  if (kind == 1) after = std::min(after, st.day_low * (1 - size * 0.3));
  // Over many alerts the price could drift without limit; the band holds it between 0.35 and 4
  // times the previous close.
  after = std::clamp(after, sym.prev_close * 0.35, sym.prev_close * 4.0);
  after = round_price(std::max(after, 0.01));
  st.price = after;
  // Has to be compared before the high and low are updated; afterwards the price could no longer
  // exceed them.
  bool new_high = after > st.day_high;
  bool new_low = after < st.day_low;
  st.day_high = std::max(st.day_high, after);
  st.day_low = std::min(st.day_low, after);
  // Counts new highs by any kind of alert, so the break number in a later text can go up by more
  // than one between two alerts of kind 0.
  if (new_high) ++st.hod_breaks;
  if (new_low) ++st.lod_breaks;

  double volume_ratio = round_to(std::clamp(lognormal(rng_, 2.6, 0.6), 1.05, 40.0), 0.01);
  // A regular session of 6.5 hours has 390 minutes.
  double per_minute = static_cast<double>(sym.avg_volume) / 390.0;
  // Rounds to lots of 100 with one lot as the minimum. An average of 3.9 million shares is 10,000
  // a minute; with a ratio of 2.6 and a factor of 1.0 that gives 26,000.
  auto volume = std::max<std::int64_t>(100, to_shares(std::round(per_minute * volume_ratio * uniform(rng_, 0.6, 1.6) / 100) * 100));
  // Adds 3 to 14 times the bar's volume, which accounts for the trading between two alerts.
  st.session_volume += volume * static_cast<std::int64_t>(3 + index_below(rng_, 12));
  // Moves 15 percent of the way to the new price rather than weighting by volume: from 10 with a
  // price of 11 it goes to 10.15.
  st.vwap = st.vwap + (after - st.vwap) * 0.15;

  AlertRecord& a = out.alert;
  a.symbol = sym.ticker;
  a.type = types::kAllAlertTypes[static_cast<std::size_t>(kind)];
  a.timestamp = at;
  auto bar_secs = std::chrono::floor<seconds>(at).time_since_epoch().count();
  // The start of the five-second bar that holds the alert: second 17 goes back to 15.
  a.bar_timestamp = TimePoint(std::chrono::duration_cast<microseconds>(seconds(bar_secs - bar_secs % 5)));
  a.price = after;
  a.move_amount = round_to(after - before, 0.0001);
  // Both prices are at least a few cents or so by the floors set on them, so the division is by a
  // positive number.
  a.move_percent = round_to((after - before) / before * 100.0, 0.01);
  a.volume = volume;
  a.volume_ratio = volume_ratio;
  double tier_roll = uniform(rng_, 0, 1);
  // The thresholds are cumulative: 12 percent of the alerts are tier A, the next 33 percent B, and
  // the remaining 55 percent C.
  a.tier = tier_roll < 0.12 ? types::QualityTier::A
                            : (tier_roll < 0.45 ? types::QualityTier::B : types::QualityTier::C);
  a.country = sym.country;
  // Funds get no float, since the number says nothing about how scarce their shares are in this
  // model.
  if (!sym.is_etf) a.float_shares = sym.float_shares;
  a.short_percent = sym.short_percent;
  a.reverse_split_date = sym.reverse_split;
  // Follows the new price, so it changes from alert to alert while the number of shares stays the
  // same.
  a.market_cap = after * static_cast<double>(sym.shares_outstanding);
  a.company_name = sym.company_name;
  a.sector = sym.sector;
  a.industry = sym.industry;
  a.data_source = chance(rng_, 0.85) ? "sim-sip" : "sim-iex";
  a.subscription_type = chance(rng_, 0.9) ? std::optional<std::string>("realtime") : std::nullopt;
  a.move_from_close = round_to((after / sym.prev_close - 1) * 100, 0.01);
  a.session_volume = st.session_volume;
  // The average has already taken in the new price, so the distance is measured after that step.
  a.vwap_distance_pct = round_to((after / st.vwap - 1) * 100, 0.01);
  a.session = session_of(at);

  using types::TradeRecommendation;
  // The confidence ranges of neighbouring tiers overlap, for example 0.74 to 0.96 for A and 0.55
  // to 0.8 for B, so the tier can't be told from the score alone.
  switch (a.tier) {
    case types::QualityTier::A:
      a.confidence_score = round_to(uniform(rng_, 0.74, 0.96), 0.001);
      a.recommendation = chance(rng_, 0.8) ? TradeRecommendation::Take : TradeRecommendation::Caution;
      break;
    case types::QualityTier::B:
      a.confidence_score = round_to(uniform(rng_, 0.55, 0.8), 0.001);
      a.recommendation = chance(rng_, 0.35) ? TradeRecommendation::Take : TradeRecommendation::Caution;
      break;
    default:
      a.confidence_score = round_to(uniform(rng_, 0.25, 0.6), 0.001);
      a.recommendation = chance(rng_, 0.6) ? TradeRecommendation::Pass : TradeRecommendation::Caution;
  }
  // Win rate and sample size are set together or not at all; the reasoning text below tests the
  // first and then reads both.
  if (chance(rng_, 0.75)) {
    a.historical_win_rate = round_to(uniform(rng_, 0.35, 0.78), 0.001);
    a.sample_size = static_cast<std::int32_t>(20 + index_below(rng_, 480));
  }

  std::string px = fmt_money(after);
  std::string from_close = fmt_signed_pct(*a.move_from_close);
  std::string vr = fmt_fixed(volume_ratio, 1) + "x";
  switch (kind) {
    case 0:
      // The switch writes the text for each kind and fills the optional fields that kind has. The
      // high, low and break counts used here already include this alert.
      a.break_count = st.hod_breaks;
      a.break_velocity = round_to(uniform(rng_, 0.1, 3.0), 0.01);
      a.details = "New high of day " + px + " (break #" + std::to_string(st.hod_breaks) + "), " + from_close +
                  " from close on " + vr + " volume";
      break;
    case 1:
      a.break_count = st.lod_breaks;
      a.break_velocity = round_to(uniform(rng_, 0.1, 2.5), 0.01);
      a.details = "New low of day " + px + " (break #" + std::to_string(st.lod_breaks) + "), " + from_close +
                  " from close";
      break;
    case 2:
      a.acceleration_ratio = round_to(uniform(rng_, 1.5, 9.0), 0.01);
      a.details = "Volume accelerating " + fmt_fixed(*a.acceleration_ratio, 1) + "x over the last 5 minutes, " +
                  format_volume(volume) + " shares in the bar";
      break;
    case 3:
      a.details = "Rejected at " + fmt_money(st.day_high) + " after a " + from_close + " run; lower high on " +
                  vr + " volume";
      break;
    case 4:
      a.details = "Reclaimed " + px + " after a flush to " + fmt_money(st.day_low) + "; higher low on " + vr +
                  " volume";
      break;
    case 5:
      a.acceleration_ratio = round_to(uniform(rng_, 2.0, 12.0), 0.01);
      // Short interest may be unknown, so the text says "n/a" instead of reading an empty value.
      a.details = "Short squeeze: " + fmt_signed_pct(a.move_percent) + " in 3 min, short interest " +
                  (sym.short_percent ? fmt_fixed(*sym.short_percent, 1) + "%" : std::string("n/a")) +
                  ", float " + format_float(sym.float_shares);
      break;
    case 6:
      a.details = "Micro squeeze: " + fmt_signed_pct(a.move_percent) + " in 30 s through " + px;
      break;
    case 7:
      a.details = "Opening drive " + fmt_signed_pct(a.move_percent) + " in the first 5 min on " + vr + " volume";
      break;
    case 8:
      a.details = "Fade setup: " + fmt_fixed(std::abs(*a.vwap_distance_pct), 1) +
                  "% from VWAP, momentum stalling near " + fmt_money(st.day_high);
      break;
    case 9:
      a.break_count = st.hod_breaks;
      // The high was raised to the new price if that was above it, so this percentage is zero or
      // negative; the bounce in the default case is zero or positive in the same way.
      a.details = "Reversal off HOD " + fmt_money(st.day_high) + ": " +
                  fmt_signed_pct((after / st.day_high - 1) * 100) + " from the high";
      break;
    default:
      a.details = "Bounce off LOD " + fmt_money(st.day_low) + ": " +
                  fmt_signed_pct((after / st.day_low - 1) * 100) + " from the low";
  }

  static constexpr std::array<const char*, 8> kReversalSignals{
      "Bearish engulfing on 1m", "RSI divergence", "Volume climax", "Lower high", "VWAP rejection",
      "Hammer candle", "Failed breakdown", "Shooting star"};
  // Only the kinds that describe a turn in the price carry reversal signals.
  if (kind == 3 || kind == 4 || kind == 8 || kind == 9 || kind == 10) {
    std::size_t n = 1 + index_below(rng_, 3);
    std::size_t start = index_below(rng_, kReversalSignals.size());
    // Takes one to three neighbours from a random start, wrapping at the end, so no signal appears
    // twice: a start of 7 with three signals gives 7, 0 and 1. The 8 must match the size of the
    // array.
    for (std::size_t i = 0; i < n; ++i) a.reversal_signals.push_back(kReversalSignals[(start + i) % 8]);
  }

  a.reasoning.push_back("Volume " + vr + " above average");
  if (sym.float_shares < 20'000'000) a.reasoning.push_back("Low float (" + format_float(sym.float_shares) + ")");
  if (sym.short_percent && *sym.short_percent > 15) {
    a.reasoning.push_back("Short interest " + fmt_fixed(*sym.short_percent, 1) + "%");
  }
  if (after < 5) a.reasoning.push_back("Price under $5 (higher risk)");
  if (a.historical_win_rate) {
    a.reasoning.push_back("Historical win rate " + fmt_fixed(*a.historical_win_rate * 100, 0) + "% over " +
                          std::to_string(*a.sample_size) + " cases");
  }

  // Breaking news: sometimes a fresh article fires with the alert; otherwise a recent one is referenced.
  if (chance(rng_, options_.breaking_news_chance)) {
    // The article is dated 5 to 244 seconds before the alert, as its cause. Passing true gives it
    // keywords, without which the test below would ignore it.
    out.breaking_article = make_article_locked(at - seconds(static_cast<long>(5 + index_below(rng_, 240))), si, true);
    // The summary also lists the symbol's other articles of the last hour, as a news search would.
    const auto hour = std::chrono::duration_cast<microseconds>(minutes(60));
    // Searches from the back, where the latest additions are, and takes three articles at most.
    // The fresh article is not in articles_ yet, so it can't be listed here as an earlier one.
    for (auto it = articles_.rbegin(); it != articles_.rend() && out.earlier_articles.size() < 3; ++it) {
      if (it->timestamp > at) continue;
      if (at - it->timestamp > hour) break;
      if (std::find(it->symbols.begin(), it->symbols.end(), sym.ticker) != it->symbols.end()) {
        out.earlier_articles.push_back(*it);
      }
    }
  }
  // Points either into `out` or into articles_; both stay unchanged until the fields have been
  // copied below.
  const Article* news = out.breaking_article ? &*out.breaking_article : latest_article_locked(si, at);
  if (news != nullptr && !news->keywords.empty()) {
    a.has_breaking_news = true;
    a.breaking_news_keywords = news->keywords;
    a.news_sentiment = news->sentiment;
    a.latest_news_ts = rfc3339_utc(news->timestamp);
    a.news_headline = news->headline;
    a.reasoning.push_back("Breaking news catalyst: " + news->keywords.front());
  }
  return out;
}

// Builds an article without storing it. A given symbol_index ties it to that symbol, otherwise one
// is drawn; `breaking` makes the keywords certain.
Article Market::make_article_locked(TimePoint at, std::optional<std::size_t> symbol_index, bool breaking) {
  Article a;
  double source_total = 0;
  for (const auto& s : kSources) source_total += s.weight;
  double r = uniform(rng_, 0, source_total);
  const SourceDef* src = &kSources.front();
  for (const auto& s : kSources) {
    if (r < s.weight) {
      src = &s;
      break;
    }
    r -= s.weight;
  }
  std::size_t si = symbol_index ? *symbol_index : pick_symbol_locked();
  const Symbol& sym = symbols_[si];
  std::size_t other = pick_symbol_locked();
  const auto& tpl = pick(rng_, kNewsTemplates);

  // The sequence number makes the id unique within a run: it goes up in steps of 7, and the seed
  // adds a constant 0 to 6. Sequence 3 with seed 9 gives 40,000,000 + 21 + 2 = 40000023.
  std::uint64_t seq = next_article_seq_++;
  char idbuf[48];
  std::snprintf(idbuf, sizeof idbuf, "%s-%08llu", src->prefix,
                static_cast<unsigned long long>(40'000'000 + seq * 7 + (options_.seed % 7)));
  a.id = idbuf;
  a.source = src->source;
  a.provider = src->provider;
  a.symbols.push_back(sym.ticker);
  // Every fifth article or so also names a second symbol, unless the draw hit the same one again,
  // which would list the ticker twice.
  if (other != si && chance(rng_, 0.2)) a.symbols.push_back(symbols_[other].ticker);

  // The same figures in the headline, the summary and the body.
  const std::string amount = std::to_string(static_cast<int>(log_uniform(rng_, 3, 900)));
  const std::string percent = std::to_string(static_cast<int>(uniform(rng_, 4, 180)));
  const std::string ratio = std::to_string(5 * static_cast<int>(1 + index_below(rng_, 10)));
  auto fill = [&](std::string text) {
    // The closing brace is part of what is searched, so "{co}" does not match the start of
    // "{co2}".
    text = replace_all(std::move(text), "{co2}", symbols_[other].company_name);
    text = replace_all(std::move(text), "{co}", sym.company_name);
    text = replace_all(std::move(text), "{t}", sym.ticker);
    text = replace_all(std::move(text), "{n}", amount);
    text = replace_all(std::move(text), "{p}", percent);
    return replace_all(std::move(text), "{r}", ratio);
  };
  a.headline = fill(tpl.headline);

  // About half of the ordinary articles stay without keywords, and an alert does not treat those
  // as breaking news.
  bool keyworded = breaking || chance(rng_, 0.5);
  if (keyworded) {
    for (const char* kw : tpl.keywords) {
      if (kw[0] != '\0') a.keywords.emplace_back(kw);
    }
  }
  // The clamp matters at the ends of the scale: 0.95 with a shift of 0.08 would be 1.03.
  a.sentiment = static_cast<float>(std::clamp(tpl.sentiment + uniform(rng_, -0.08, 0.08), -1.0, 1.0));
  a.sentiment = std::round(a.sentiment * 100.0f) / 100.0f;

  const std::string listing = sym.company_name + " (" + sym.exchange + ": " + sym.ticker + ")";
  const std::string lead = fill(tpl.lead);
  // The listing and the lead are plain text, so they are escaped before they go into the
  // paragraph.
  if (chance(rng_, 0.85)) a.summary = "<p>" + html_escape(listing + " " + lead) + ".</p>";
  // Spaces become hyphens so that the source can be part of a path; a source without a name uses
  // "wire".
  std::string slug = src->source[0] != '\0' ? replace_all(src->source, " ", "-") : std::string("wire");
  a.url = chance(rng_, 0.95) ? "https://news.example.com/" + slug + "/" + a.id : std::string();
  a.author = chance(rng_, 0.8) ? pick(rng_, kAuthors) : "";
  a.timestamp = at;
  a.created_at = at + seconds(static_cast<long>(1 + index_below(rng_, 20)));
  a.has_content = chance(rng_, 0.85);
  if (a.has_content) {
    // Within braces the entries are evaluated from left to right, so the random picks happen in a
    // fixed order. As arguments of a function call their order would be up to the compiler. The
    // first ten characters of the time are its date.
    ArticleFacts facts{sym,          listing,   lead, fill(tpl.detail), pick(rng_, kCities),
                       pick(rng_, kExecutives), pick(rng_, kQuotes), rfc3339_utc(at).substr(0, 10),
                       a.url,        src->press_release};
    a.content = article_body(facts);
  }
  return a;
}

// Builds a pattern from the current price without moving it. Patterns aren't kept anywhere, so the
// caller holds the only copy.
PatternRecord Market::make_pattern_locked(TimePoint at) {
  PatternRecord p;
  std::size_t si = 0;
  if (!watchlist_.empty() && chance(rng_, 0.8)) {
    // The watchlist takes any string, so a ticker may match no symbol; the weighted draw then
    // replaces it.
    const Symbol* s = find(pick(rng_, watchlist_));
    si = s != nullptr ? static_cast<std::size_t>(s - symbols_.data()) : pick_symbol_locked();
  } else {
    si = pick_symbol_locked();
  }
  const Symbol& sym = symbols_[si];
  p.symbol = sym.ticker;
  p.pattern_type = pick(rng_, kPatternTypes);
  bool bearish = p.pattern_type.find("bear") != std::string::npos || p.pattern_type == "double_top" ||
                 p.pattern_type == "head_and_shoulders" || p.pattern_type == "rising_wedge" ||
                 p.pattern_type == "descending_triangle";
  // Tested separately, because neutral types also come out as not bearish and would otherwise be
  // called long.
  bool neutral = std::find(kNeutralPatterns.begin(), kNeutralPatterns.end(), p.pattern_type) != kNeutralPatterns.end();
  p.direction = neutral ? "neutral" : (bearish ? "short" : "long");
  double entry = state_[si].price;
  p.entry_price = round_price(entry);
  // The sign mirrors stop and target for a short. With an entry of 10, a 3 percent stop and an 8
  // percent target, a long gets 9.70 and 10.80, a short 10.30 and 9.20.
  double sgn = bearish ? -1 : 1;
  // A neutral setup has no side yet, so no stop or target either.
  if (!neutral && chance(rng_, 0.9)) p.stop_loss = round_price(entry * (1 - sgn * uniform(rng_, 0.01, 0.05)));
  if (!neutral && chance(rng_, 0.9)) p.target = round_price(entry * (1 + sgn * uniform(rng_, 0.02, 0.12)));
  static constexpr std::array<const char*, 4> kTiers{"A", "B", "C", "fade"};
  static constexpr std::array<double, 4> kTierWeights{0.15, 0.35, 0.4, 0.1};
  double r = uniform(rng_, 0, 1);
  // The same weighted draw, stopping at the last tier. With r = 0.6, taking off 0.15 and 0.35
  // leaves 0.1, below 0.4, so the tier is "C".
  std::size_t ti = 0;
  while (ti < 3 && r >= kTierWeights[ti]) r -= kTierWeights[ti++];
  p.tier = kTiers[ti];
  p.confidence = round_to(uniform(rng_, 0.4, 0.95), 0.001);
  p.timestamp = at;
  static constexpr std::array<const char*, 4> kFrames{"1m", "5m", "15m", "1h"};
  if (chance(rng_, 0.9)) p.timeframe = pick(rng_, kFrames);
  static constexpr std::array<const char*, 5> kNotes{
      "Breakout above resistance on rising volume", "Tight consolidation under VWAP",
      "Measured move target from the flagpole", "Neckline retest in progress", "Volume drying up in the base"};
  if (chance(rng_, 0.7)) p.notes = pick(rng_, kNotes);
  return p;
}

// The one place where alerts receive ids, in the order of storing. The id goes to the stored copy,
// not to the caller's. The oldest alerts are dropped beyond the limit.
void Market::store_alert_locked(const AlertRecord& a) {
  alerts_.push_back(a);
  alerts_.back().id = next_alert_id_++;
  while (alerts_.size() > options_.max_alerts) alerts_.pop_front();
}

// Appends the article, links each of its known symbols to it and drops the oldest beyond the
// limit. Tickers without a symbol are passed over.
void Market::store_article_locked(const Article& a) {
  articles_.push_back(a);
  // A position that counts dropped articles too, so it stays right when the front is removed. With
  // 5 dropped and 3 held after the push, the new one has position 7.
  std::size_t pos = articles_dropped_ + articles_.size() - 1;
  for (const auto& t : a.symbols) {
    if (const Symbol* s = find(t)) state_[static_cast<std::size_t>(s - symbols_.data())].latest_article = pos;
  }
  while (articles_.size() > options_.max_articles) {
    articles_.pop_front();
    // Must go up with each removal, or the links held in state_ would lead to the wrong articles.
    // Links to removed ones may stay, as latest_article_locked recognises them.
    ++articles_dropped_;
  }
}

// Making and storing happen under one lock, so no reader sees a moved price without its alert. The
// article goes in before the alert that quotes it.
GeneratedAlert Market::next_alert() {
  std::lock_guard lock(mutex_);
  auto g = make_alert_locked(now_us());
  if (g.breaking_article) store_article_locked(*g.breaking_article);
  store_alert_locked(g.alert);
  // The id was given to the stored copy, so it is copied back for the caller. This reads the last
  // stored alert, so max_alerts must be at least 1.
  g.alert.id = alerts_.back().id;
  return g;
}

Article Market::next_article() {
  std::lock_guard lock(mutex_);
  auto a = make_article_locked(now_us(), std::nullopt, false);
  store_article_locked(a);
  return a;
}

PatternRecord Market::next_pattern() {
  std::lock_guard lock(mutex_);
  return make_pattern_locked(now_us());
}

// --- queries --------------------------------------------------------------------------------------

namespace {
// Cuts one page out of the full list. Page numbers start at 1, and values out of range are
// corrected instead of refused: a page below 1 becomes 1, and the size is held between 1 and 500.
template <typename T>
Page<T> make_page(std::vector<T> all, std::int64_t page, std::int64_t per_page) {
  Page<T> out;
  out.page = std::max<std::int64_t>(page, 1);
  out.per_page = std::clamp<std::int64_t>(per_page, 1, 500);
  out.total = static_cast<std::int64_t>(all.size());
  // Rounds up: 101 items at 50 per page make (101 + 49) / 50 = 3 pages. An empty list has 0 pages,
  // so even page 1 takes the early return below.
  out.pages = (out.total + out.per_page - 1) / out.per_page;
  // A page past the last is empty; the offset is computed only for pages that exist, so that no page
  // number can overflow it.
  if (out.page > out.pages) return out;
  auto start = (out.page - 1) * out.per_page;
  for (auto i = start; i < out.total && i < start + out.per_page; ++i) {
    // The list belongs to this function, so the items can be moved out of it instead of copied.
    out.items.push_back(std::move(all[static_cast<std::size_t>(i)]));
  }
  return out;
}
}  // namespace

// Latest stored first. The results are copies, so they stay valid after the lock is released and
// the originals are dropped.
std::vector<AlertRecord> Market::recent_alerts(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<AlertRecord> out;
  for (auto it = alerts_.rbegin(); it != alerts_.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

// Collects the symbol's alerts under the lock, latest first, and cuts the page after releasing it.
// The whole list is needed because the page also reports the total.
Page<AlertRecord> Market::symbol_alerts(std::string_view ticker, std::int64_t page, std::int64_t per_page) const {
  std::vector<AlertRecord> all;
  {
    std::lock_guard lock(mutex_);
    for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it) {
      if (it->symbol == ticker) all.push_back(*it);
    }
  }
  return make_page(std::move(all), page, per_page);
}

std::vector<Article> Market::recent_articles(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<Article> out;
  for (auto it = articles_.rbegin(); it != articles_.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

// The limit counts matches, not articles looked at. An article naming several of the tickers
// appears once, and an empty ticker list matches nothing.
std::vector<Article> Market::articles_for(const std::vector<std::string>& tickers, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<Article> out;
  for (auto it = articles_.rbegin(); it != articles_.rend() && out.size() < limit; ++it) {
    bool match = std::any_of(it->symbols.begin(), it->symbols.end(), [&](const std::string& s) {
      return std::find(tickers.begin(), tickers.end(), s) != tickers.end();
    });
    if (match) out.push_back(*it);
  }
  return out;
}

Page<Article> Market::symbol_articles(std::string_view ticker, std::int64_t page, std::int64_t per_page) const {
  std::vector<Article> all;
  {
    std::lock_guard lock(mutex_);
    for (auto it = articles_.rbegin(); it != articles_.rend(); ++it) {
      if (std::find(it->symbols.begin(), it->symbols.end(), ticker) != it->symbols.end()) all.push_back(*it);
    }
  }
  return make_page(std::move(all), page, per_page);
}

// Searches from the newest article backwards and returns a copy, because the stored one may be
// dropped as soon as the lock is released.
std::optional<Article> Market::article(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (auto it = articles_.rbegin(); it != articles_.rend(); ++it) {
    if (it->id == id) return *it;
  }
  return std::nullopt;
}

// Nothing is returned for an unknown ticker. The counts cover the alerts and articles still held,
// so they can fall when old ones are dropped.
std::optional<SymbolProfileFacts> Market::profile(std::string_view ticker) const {
  const Symbol* s = find(ticker);
  if (s == nullptr) return std::nullopt;
  SymbolProfileFacts f;
  f.symbol = *s;
  std::lock_guard lock(mutex_);
  f.price = state_[static_cast<std::size_t>(s - symbols_.data())].price;
  for (const auto& a : alerts_) {
    if (a.symbol != ticker) continue;
    ++f.total_alerts;
    // alerts_ is read in the order of storing: the first match sets the start once, and each match
    // overwrites the end, so the last one remains.
    if (!f.first_alert) f.first_alert = a.timestamp;
    f.last_alert = a.timestamp;
  }
  for (const auto& a : articles_) {
    if (std::find(a.symbols.begin(), a.symbols.end(), ticker) != a.symbols.end()) ++f.total_news;
  }
  return f;
}

// The symbol must be the element of symbols_ itself, as find() returns it. Its address gives the
// index, so a copy, such as the one in a profile, will not do.
double Market::current_price(const Symbol& symbol) const {
  std::lock_guard lock(mutex_);
  return state_[static_cast<std::size_t>(&symbol - symbols_.data())].price;
}

// Bars from the newest to the oldest, computed afresh at each call. An unknown timeframe gives
// nullopt; an empty list means the symbol has no bars or the limit is zero. Like current_price, it
// needs the element of symbols_ and not a copy.
std::optional<std::vector<Candle>> Market::candles(const Symbol& symbol, std::string_view timeframe,
                                                   std::size_t limit) const {
  struct Frame {
    std::string_view name;
    std::int64_t seconds;
  };
  // Names are matched exactly, so "1d" is known and "1D" is not. Day and week have two names each
  // for the same length.
  static constexpr std::array<Frame, 16> kFrames{{{"1s", 1},
                                                  {"5s", 5},
                                                  {"10s", 10},
                                                  {"15s", 15},
                                                  {"30s", 30},
                                                  {"1m", 60},
                                                  {"2m", 120},
                                                  {"5m", 300},
                                                  {"15m", 900},
                                                  {"30m", 1800},
                                                  {"1h", 3600},
                                                  {"4h", 14400},
                                                  {"D", 86400},
                                                  {"1d", 86400},
                                                  {"W", 604800},
                                                  {"1w", 604800}}};
  auto frame = std::find_if(kFrames.begin(), kFrames.end(), [&](const Frame& f) { return f.name == timeframe; });
  if (frame == kFrames.end()) return std::nullopt;
  std::vector<Candle> out;
  if (!symbol.has_bars) return out;
  // Bounds the work for one request, since the path has at least one step for each bar.
  limit = std::min<std::size_t>(limit, 5000);
  if (limit == 0) return out;

  // The symbol's alerts are the fixed points of its price path; a symbol without any has its price at the
  // market's start as the one fixed point.
  const auto now = now_us();
  const std::int64_t now_t = now.time_since_epoch().count();
  std::vector<PriceAnchor> anchors;
  {
    // The lock covers only the copying of the anchors; the costly path is built without it, so
    // alerts can go on meanwhile. The time was read before the lock, so an alert stored in between
    // may be later than `now` and is left out.
    std::lock_guard lock(mutex_);
    for (const auto& a : alerts_) {
      if (a.symbol == symbol.ticker && a.timestamp <= now) {
        anchors.push_back({a.timestamp.time_since_epoch().count(), a.price, a.volume});
      }
    }
    if (anchors.empty()) {
      anchors.push_back({started_.time_since_epoch().count(),
                         state_[static_cast<std::size_t>(&symbol - symbols_.data())].price, 0});
    }
  }
  std::stable_sort(anchors.begin(), anchors.end(),
                   [](const PriceAnchor& x, const PriceAnchor& y) { return x.t < y.t; });

  const std::int64_t step = frame->seconds;
  const std::int64_t step_us = step * 1'000'000;
  const std::int64_t now_s = now_t / 1'000'000;
  // Bars are aligned to the epoch in UTC: with now_s = 1003 and a step of 60 the remainder is 43
  // and the bar starts at 960. Weekly bars thus begin on Thursdays.
  const std::int64_t current_bar = now_s - ((now_s % step) + step) % step;
  // Bars of a day skip weekends (1970-01-01 was a Thursday), except the day in progress.
  auto weekend = [](std::int64_t t) {
    auto dow = ((t / 86400) + 4) % 7;
    return dow == 0 || dow == 6;
  };
  std::vector<std::int64_t> starts;  // seconds, newest first
  for (std::int64_t bar = current_bar; starts.size() < limit; bar -= step) {
    // A skipped weekend day isn't counted, so the list still reaches `limit` bars. The rule is for
    // daily bars only; shorter ones run through the weekend.
    if (step == 86400 && bar != current_bar && weekend(bar)) continue;
    starts.push_back(bar);
  }

  // Intraday, the typical daily move spreads over a session of 6.5 hours; a daily bar of a quiet day
  // moves less than an alert's day.
  const double sigma = step >= 86400 ? symbol.daily_sigma * 0.6 * std::sqrt(static_cast<double>(step / 86400))
                                     : symbol.daily_sigma * std::sqrt(static_cast<double>(step) / 23400.0);
  // 23400 is the number of seconds in 6.5 hours. An hour gets 3600 / 23400, about 15 percent of
  // the daily volume. The next line replaces this for longer bars: a day gets the average itself,
  // a week seven times that.
  double bar_volume = static_cast<double>(symbol.avg_volume) * std::min(1.0, static_cast<double>(step) / 23400.0);
  if (step >= 86400) bar_volume = static_cast<double>(symbol.avg_volume) * static_cast<double>(step / 86400);
  // One hash per symbol, bar and bar length. Including the step gives each timeframe its own noise
  // where bars start at the same time.
  auto hash_of = [&](std::int64_t cell) {
    return mix(symbol.noise_seed ^ mix(static_cast<std::uint64_t>(cell * step) * 31 + static_cast<std::uint64_t>(step)));
  };
  // The list is newest first, so its last element is the earliest time needed. The constructor
  // calls the lambda and does not keep it, so capturing by reference is fine.
  PricePath path(std::move(anchors), step_us, starts.back() * 1'000'000, now_t,
                 [&](std::int64_t cell) { return sigma * normal_from(hash_of(cell)); });

  out.reserve(starts.size());
  for (std::int64_t start : starts) {
    const std::int64_t s_us = start * 1'000'000;
    // The bar in progress ends at the present moment, so its close moves on from request to
    // request while its open stays.
    const std::int64_t e_us = std::min(s_us + step_us, now_t);
    const std::uint64_t h = hash_of(start / step);
    // A bar's close and the next bar's open are the same point of the path, so bars that follow
    // each other directly have no gap between them.
    const double open = path.log_price(s_us);
    const double close = path.log_price(e_us);
    // Alerts inside the bar, and those just before it whose nearest bar start is this one.
    auto [lo_price, hi_price, alert_volume] = path.extremes(s_us - step_us / 2, s_us + step_us);
    Candle c;
    c.ts = TimePoint(microseconds(s_us));
    c.open = round_price(std::exp(open));
    c.close = round_price(std::exp(close));
    // Each extra draw uses another offset from the bar's hash, so the two wicks and the volume are
    // unrelated yet the same on each request. abs lets a wick only lengthen the bar.
    const double wick_hi = std::abs(normal_from(h + 1)) * sigma * 0.5;
    const double wick_lo = std::abs(normal_from(h + 2)) * sigma * 0.5;
    // Includes the rounded open and close and the alert prices, so high >= open and close holds
    // after rounding and no alert lies outside its bar. Without alerts hi_price is minus infinity
    // and has no effect; the low mirrors this.
    c.high = std::max({round_price(std::exp(std::max(open, close) + wick_hi)), c.open, c.close, hi_price});
    c.low = std::min({round_price(std::exp(std::min(open, close) - wick_lo)), c.open, c.close, lo_price});
    // The noise factor has a median of 1, so quiet bars centre on bar_volume, and the volume of
    // the alerts comes on top.
    c.volume = std::max<std::int64_t>(0, to_shares(bar_volume * std::exp(0.5 * normal_from(h + 3)))) + alert_volume;
    out.push_back(c);
  }
  return out;
}

// --- watchlist ------------------------------------------------------------------------------------

bool Market::watchlist_add(const std::string& ticker) {
  std::lock_guard lock(mutex_);
  if (std::find(watchlist_.begin(), watchlist_.end(), ticker) != watchlist_.end()) return false;
  watchlist_.push_back(ticker);
  return true;
}

// Returns false if the ticker was not listed. Erasing one entry is enough, since watchlist_add
// admits no duplicates, and the others keep their order.
bool Market::watchlist_remove(const std::string& ticker) {
  std::lock_guard lock(mutex_);
  auto it = std::find(watchlist_.begin(), watchlist_.end(), ticker);
  if (it == watchlist_.end()) return false;
  watchlist_.erase(it);
  return true;
}

// Returns a copy made under the lock, so the caller can go through it while others change the
// list.
std::vector<std::string> Market::watchlist() const {
  std::lock_guard lock(mutex_);
  return watchlist_;
}

}  // namespace quorvane::server
