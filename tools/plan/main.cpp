// tavrel-plan: what the firmware programs into the Si5351 for a frequency,
// computed by the firmware's own planner and driver against the chip model.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "elf_image.h"
#include "flag_values.h"
#include "image_board.h"
#include "plan.h"

namespace {

// Status for refused arguments. An exception out of the planning itself ends in status 1 instead,
// so a script can tell a bad command line from a run that failed.
constexpr int kBadInput = 2;

const char kDescription[] =
    "tavrel-plan: the Si5351 register plan the Tavrel firmware makes for an output frequency.\n"
    "\n"
    "  tavrel-plan FREQ           the plan, every register write in bus order, the CLK0/CLK1\n"
    "                             frequency the chip decodes and the error\n"
    "  tavrel-plan --band         every channel of the band (by default the 136 channels of\n"
    "                             585-1800 kHz on the 9 kHz raster) and the worst error\n"
    "  tavrel-plan --regmap FREQ  the 256 registers after start-up and FREQ, as\n"
    "                             register,value lines in hex: the byte the firmware\n"
    "                             writes where it writes one, else the chip's own\n"
    "\n"
    "FREQ: 1359000, 1359k, 1359kHz, 1.359M, 1.359MHz (exact decimal; whole hertz, 0 to\n"
    "4294967295): digits, an optional point with digits on both sides, an optional\n"
    "unit, nothing else (no blanks, signs or exponents).\n"
    "\n"
    "The board: the profile tavrel-plan was built with, unless --board NAME (24mhz-9khz,\n"
    "25mhz-9khz, 27mhz-9khz, 25mhz-10khz) or --image Tavrel.elf (the profile the image\n"
    "was built for) names another; --crystal HZ then replaces its crystal (a measured\n"
    "one). The firmware plans with that crystal and the chip model has it.\n"
    "\n"
    "Exit status 0, or 2 on bad input.";

// Writes to stderr, so stdout never carries half a table or JSON mixed with an error, and hands
// back the status so that a caller can refuse with a single return.
int bad(const std::string &message) {
  std::cerr << "tavrel-plan: " << message << "\n(try --help)\n";
  return kBadInput;
}

}  // namespace

// Runs in a fixed order: declare the options, parse them, choose the board and put it in force,
// then plan. The board has to come before the planning because the channel table and the planner
// take their crystal and band from the board in force.
int main(int argc, char **argv) {
  CLI::App app{kDescription, "tavrel-plan"};
  std::string frequency;
  std::string regmap;
  bool bandMode = false;
  bool csv = false;
  bool json = false;
  std::string boardName;
  std::string imagePath;
  std::string crystal;
  CLI::Option *freqOpt = app.add_option("FREQ", frequency, "output frequency (Hz, k/kHz, M/MHz)");
  CLI::Option *bandOpt = app.add_flag("--band", bandMode, "the channel table of the band");
  CLI::Option *regmapOpt =
      app.add_option("--regmap", regmap, "register image after start-up and FREQ")
          ->type_name("FREQ");
  CLI::Option *csvOpt = app.add_flag("--csv", csv, "CSV instead of text (plan or band)");
  CLI::Option *jsonOpt = app.add_flag("--json", json, "JSON instead of text (plan or band)");
  CLI::Option *boardOpt =
      app.add_option("--board", boardName, "plan for this named board profile")->type_name("NAME");
  CLI::Option *imageOpt =
      app.add_option("--image", imagePath, "plan for the board this image was built for")
          ->type_name("ELF");
  CLI::Option *crystalOpt =
      app.add_option("--crystal", crystal, "the board's crystal, in whole hertz")->type_name("HZ");
  // CLI11 applies an exclusion in both directions, so each pair is named once. --crystal excludes
  // nothing, since it adjusts whichever board was chosen. --csv and --json go with FREQ or --band
  // but not with --regmap, which has a single form.
  boardOpt->excludes(imageOpt);
  freqOpt->excludes(bandOpt)->excludes(regmapOpt);
  bandOpt->excludes(regmapOpt);
  csvOpt->excludes(jsonOpt)->excludes(regmapOpt);
  jsonOpt->excludes(regmapOpt);

  // A flag written with a value (--json=1) is refused with that value named,
  // as a frequency with trailing text is.
  if (const auto refused =
          tavrel::emu::flagGivenAValue(argc, argv, {"--band", "--csv", "--json", "--help"})) {
    return bad(*refused);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    // CallForHelp derives from ParseError, so it must be caught first; otherwise asking for help
    // would end as bad input. app.exit prints the help text and gives status 0.
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return bad(e.what());
  }

  // The board: kept here, its name outlives every plan.
  static BoardProfile_t profile = tavrel::plan::board();
  static std::string profileName = profile.name;
  if (boardOpt->count() > 0) {
    const BoardProfile_t *named = tavrel::plan::namedBoard(boardName);
    if (named == nullptr) {
      return bad("--board '" + boardName +
                 "': no such board (24mhz-9khz, 25mhz-9khz, 27mhz-9khz, 25mhz-10khz)");
    }
    // A copy, so that --crystal below changes this run's profile and leaves the table of named
    // boards as it is.
    profile = *named;
    profileName = named->name;
  }
  if (imageOpt->count() > 0) {
    try {
      const tavrel::emu::ElfImage image = tavrel::emu::ElfImage::load(imagePath);
      const std::optional<tavrel::emu::ImageBoard> b = tavrel::emu::imageBoard(image);
      if (!b) {
        return bad("--image " + imagePath +
                   ": the image has no board note (built before images named their board)");
      }
      // The name is kept in the static string because the image and its decoded board end with
      // this block. The profile's own name pointer stays null until it is set further down.
      profileName = b->name;
      profile = BoardProfile_t{nullptr,       b->crystalHz, b->crystalLoadPf, b->bandLowHz,
                               b->bandHighHz, b->rasterHz,  b->startHz};
    } catch (const tavrel::emu::ImageError &e) {
      return bad(std::string("--image: ") + e.what());
    }
  }
  if (crystalOpt->count() > 0) {
    // The crystal follows the same strict syntax as FREQ, so 25000500 and 25.0005M mean the same.
    // Whether that value suits the firmware is for useBoard to decide.
    const tavrel::plan::ParsedFrequency c = tavrel::plan::parseFrequency(crystal);
    if (!c.ok) return bad("--crystal: " + c.error);
    profile.crystalHz = c.hz;
  }
  // Set only after the last change to profileName, since assigning to the string could move its
  // characters and leave this pointer dangling. It also has to precede useBoard, which puts the
  // name in its message.
  profile.name = profileName.c_str();
  if (const std::string why = tavrel::plan::useBoard(profile); !why.empty()) {
    return bad((crystalOpt->count() > 0 ? "--crystal '" + crystal + "': " : std::string()) + why);
  }

  try {
    if (bandMode) {
      const auto channels = tavrel::plan::band();
      if (json) {
        std::cout << tavrel::plan::bandJson(channels).dump(2) << "\n";
      } else if (csv) {
        tavrel::plan::writeBandCsv(std::cout, channels);
      } else {
        tavrel::plan::writeBandText(std::cout, channels);
      }
      return 0;
    }
    const bool map = regmapOpt->count() > 0;
    // Reached only without --band, so either --regmap or FREQ must supply the frequency. The two
    // exclude each other, which lets one parse below serve both.
    if (!map && freqOpt->count() == 0) {
      return bad("no frequency given (tavrel-plan FREQ, --band or --regmap FREQ)");
    }
    const tavrel::plan::ParsedFrequency f = tavrel::plan::parseFrequency(map ? regmap : frequency);
    if (!f.ok) {
      return bad(f.error);
    }
    const tavrel::plan::Plan p = tavrel::plan::planFor(f.hz);
    if (map) {
      tavrel::plan::writeRegmap(std::cout, p);
      // Notes go to stderr so that stdout stays pure register,value lines that another program can
      // read.
      for (const std::string &note : p.notes) {
        std::cerr << "tavrel-plan: note: " << note << "\n";
      }
    } else if (json) {
      std::cout << tavrel::plan::toJson(p).dump(2) << "\n";
    } else if (csv) {
      tavrel::plan::writeCsvHeader(std::cout);
      // Stays -1 for a frequency that is no channel of the board. With a band from 585000 Hz in
      // 9000 Hz steps, 1359000 Hz is channel (1359000 - 585000) / 9000 = 86.
      long channel = -1;
      for (uint32_t k = 0; k < tavrel::plan::boardChannels(); ++k) {
        if (tavrel::plan::boardChannelHz(k) == f.hz) channel = static_cast<long>(k);
      }
      tavrel::plan::writeCsvRow(std::cout, p, channel);
    } else {
      tavrel::plan::writeText(std::cout, p);
    }
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "tavrel-plan: " << e.what() << "\n";
    return 1;
  }
}
