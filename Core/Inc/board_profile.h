// The board an image is built for: the Si5351's crystal (frequency and the
// load it wants) and the band the tuning loop walks (edges, raster, start).
// Every one of these figures in the firmware derives from the one profile
// chosen here at build time; the planner's reference and the driver's
// crystal setting are the same value.
//
// The build picks a profile by name (TAVREL_BOARD, a string literal, default
// "24mhz-9khz") and may override single values (TAVREL_CRYSTAL_HZ,
// TAVREL_CRYSTAL_LOAD_PF, TAVREL_BAND_LOW_HZ, TAVREL_BAND_HIGH_HZ,
// TAVREL_RASTER_HZ, TAVREL_START_HZ); cmake/board_profile.cmake passes them.
// A profile that cannot work does not compile: the checks below and, for
// the chip's limits on every channel, those in si5351.h and si5351.cpp.
#ifndef BOARD_PROFILE_H
#define BOARD_PROFILE_H

#include <cstdint>

struct BoardProfile_t {
  const char *name;
  uint32_t crystalHz;      // the crystal's frequency: nominal, or as measured (calibration)
  uint32_t crystalLoadPf;  // the load capacitance the crystal wants: 6, 8 or 10 pF
  uint32_t bandLowHz;      // lowest channel
  uint32_t bandHighHz;     // highest channel; one step above it wraps to bandLowHz
  uint32_t rasterHz;       // channel spacing and the step of the held button
  uint32_t startHz;        // the channel after every reset
};

// The named profiles. The first is the default.
constexpr BoardProfile_t BOARD_PROFILES[] = {
    // NOLINTBEGIN(readability-magic-numbers): each row is a board's facts
    {"24mhz-9khz", 24000000u, 10u, 585000u, 1800000u, 9000u, 1359000u},
    {"25mhz-9khz", 25000000u, 10u, 585000u, 1800000u, 9000u, 1359000u},
    {"27mhz-9khz", 27000000u, 10u, 585000u, 1800000u, 9000u, 1359000u},
    {"25mhz-10khz", 25000000u, 10u, 530000u, 1700000u, 10000u, 1360000u},
    // NOLINTEND(readability-magic-numbers)
};
constexpr uint32_t BOARD_PROFILE_COUNT = sizeof BOARD_PROFILES / sizeof BOARD_PROFILES[0];

// Longest board name, without its terminating zero (the image's note holds it).
constexpr uint32_t BOARD_NAME_MAX = 23u;

constexpr bool boardNameEquals(const char *a, const char *b) {
  uint32_t i = 0u;
  while (a[i] != '\0' && a[i] == b[i]) {
    ++i;
  }
  return a[i] == b[i];
}

// Index into BOARD_PROFILES, or BOARD_PROFILE_COUNT for an unknown name.
constexpr uint32_t boardIndex(const char *name) {
  uint32_t i = 0u;
  while (i < BOARD_PROFILE_COUNT && !boardNameEquals(BOARD_PROFILES[i].name, name)) {
    ++i;
  }
  return i;
}

constexpr uint32_t boardNameLength(const char *name) {
  uint32_t n = 0u;
  while (name[n] != '\0') {
    ++n;
  }
  return n;
}

#if !defined(TAVREL_BOARD)
#define TAVREL_BOARD "24mhz-9khz"
#endif

constexpr uint32_t BOARD_INDEX = boardIndex(TAVREL_BOARD);
static_assert(BOARD_INDEX < BOARD_PROFILE_COUNT,
              "TAVREL_BOARD: no such board (the named profiles are 24mhz-9khz, 25mhz-9khz, "
              "27mhz-9khz and 25mhz-10khz)");

// The named profile with the single-value overrides the build gave.
constexpr BoardProfile_t boardConfigured() {
  BoardProfile_t p = BOARD_PROFILES[BOARD_INDEX < BOARD_PROFILE_COUNT ? BOARD_INDEX : 0u];
#if defined(TAVREL_CRYSTAL_HZ)
  p.crystalHz = TAVREL_CRYSTAL_HZ;
#endif
#if defined(TAVREL_CRYSTAL_LOAD_PF)
  p.crystalLoadPf = TAVREL_CRYSTAL_LOAD_PF;
#endif
#if defined(TAVREL_BAND_LOW_HZ)
  p.bandLowHz = TAVREL_BAND_LOW_HZ;
#endif
#if defined(TAVREL_BAND_HIGH_HZ)
  p.bandHighHz = TAVREL_BAND_HIGH_HZ;
#endif
#if defined(TAVREL_RASTER_HZ)
  p.rasterHz = TAVREL_RASTER_HZ;
#endif
#if defined(TAVREL_START_HZ)
  p.startHz = TAVREL_START_HZ;
#endif
  return p;
}

// The profile this build is for.
constexpr BoardProfile_t BOARD_PROFILE = boardConfigured();

// ---------------------------------------------------------------- what the tuning loop needs
// A crystal within this many parts per million of a nominal frequency is
// that crystal, measured (the chip's own crystal checks are in si5351.h).
constexpr uint32_t BOARD_CRYSTAL_TRIM_PPM = 1000u;
// The tuning loop takes 0.17 s a step: more channels would take hours to
// walk, and the per-channel check of si5351.cpp evaluates each one.
constexpr uint32_t BOARD_CHANNELS_MAX = 20000u;

constexpr bool boardLoadKnown(uint32_t pf) {
  return pf == 6u || pf == 8u || pf == 10u;  // NOLINT(readability-magic-numbers)
}

static_assert(boardNameLength(BOARD_PROFILE.name) <= BOARD_NAME_MAX,
              "TAVREL_BOARD: a board's name has at most 23 characters");
static_assert(boardLoadKnown(BOARD_PROFILE.crystalLoadPf),
              "TAVREL_CRYSTAL_LOAD_PF: the chip's crystal load is 6, 8 or 10 pF");
static_assert(BOARD_PROFILE.rasterHz != 0u, "TAVREL_RASTER_HZ: the raster is at least 1 Hz");
static_assert(BOARD_PROFILE.bandLowHz <= BOARD_PROFILE.bandHighHz,
              "TAVREL_BAND_LOW_HZ above TAVREL_BAND_HIGH_HZ: the band is empty");
static_assert(BOARD_PROFILE.rasterHz == 0u ||
                  BOARD_PROFILE.bandLowHz % BOARD_PROFILE.rasterHz == 0u,
              "TAVREL_BAND_LOW_HZ: the band's low edge is not on the raster (a multiple of "
              "TAVREL_RASTER_HZ)");
static_assert(BOARD_PROFILE.rasterHz == 0u ||
                  BOARD_PROFILE.bandHighHz % BOARD_PROFILE.rasterHz == 0u,
              "TAVREL_BAND_HIGH_HZ: the band's high edge is not on the raster (a multiple of "
              "TAVREL_RASTER_HZ)");
static_assert(BOARD_PROFILE.rasterHz == 0u || BOARD_PROFILE.startHz % BOARD_PROFILE.rasterHz == 0u,
              "TAVREL_START_HZ: the start frequency is not on the raster (a multiple of "
              "TAVREL_RASTER_HZ)");
static_assert(BOARD_PROFILE.startHz >= BOARD_PROFILE.bandLowHz &&
                  BOARD_PROFILE.startHz <= BOARD_PROFILE.bandHighHz,
              "TAVREL_START_HZ: the start frequency lies outside the band");
static_assert(BOARD_PROFILE.rasterHz == 0u ||
                  (BOARD_PROFILE.bandHighHz - BOARD_PROFILE.bandLowHz) / BOARD_PROFILE.rasterHz <
                      BOARD_CHANNELS_MAX,
              "TAVREL_RASTER_HZ: more than 20000 channels in the band");

// The profile the firmware's code runs with. On the target it is the
// constant above. The host build runs the same code for any board (the
// plan tool's --board and --crystal): there it is a variable that starts as
// BOARD_PROFILE.
#if defined(TAVREL_HOST)
const BoardProfile_t &boardProfile();
void boardProfileUse(const BoardProfile_t &profile);
#else
constexpr const BoardProfile_t &boardProfile() { return BOARD_PROFILE; }
#endif

#endif  // BOARD_PROFILE_H
