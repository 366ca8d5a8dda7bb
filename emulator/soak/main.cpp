// tavrel-soak: thousands of seeded random schedules of faults that end, run
// on the emulated board in parallel, with the outcome table, the time to
// right again per fault kind, and a command line that replays every run
// that did not end right.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soak.h"

using namespace tavrel::emu;
using namespace tavrel::emu::soak;

namespace {

// Runs seeded fault schedules against one firmware image and reports how each ended and how long
// it took to be right again. main parses the options, loads the image and measures the passes
// without faults first, because the bound from that measurement judges the runs. With --only it
// replays and prints a single schedule; otherwise worker threads fill one result slot per schedule
// index, and the tables are built after they have joined. Schedules are not stored: the reports
// make them again from seed, index and shape. Bad arguments leave through usage, which does not
// return.
[[noreturn]] void usage(const std::string &error) {
  if (!error.empty()) std::cerr << "tavrel-soak: " << error << "\n";
  std::cerr << "usage: tavrel-soak [IMAGE] [--runs N] [--seed S] [--jobs J] [--only I]\n"
               "  IMAGE     the firmware image (default: the one this build made)\n"
               "  --runs N  schedules to run, 1..10^6 (default 1000)\n"
               "  --seed S  seed of the schedules, 0..2^64-1 (default 1)\n"
               "  --jobs J  parallel runs, 1..1024 (default: the machine's cores)\n"
               "  --only I  run schedule I of the seed alone and print it\n"
               "Exit status: 0 when every run ended right within the recovery bound, 1\n"
               "otherwise, 2 on bad arguments.\n";
  std::exit(error.empty() ? 0 : 2);
}

// Parses a decimal option value and ends the program through usage unless it lies in lo..hi, both
// included, so callers need no error path.
uint64_t number(const std::string &opt, const char *text, uint64_t lo, uint64_t hi) {
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // The empty string needs its own test, since strtoull returns 0 for it with end at the
  // terminator. A leading '-' is refused because strtoull would wrap it: -1 would become 2^64-1.
  // In "12x" parsing stops at the x, so *end is not the terminator.
  if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || v < lo || v > hi) {
    usage(opt + ": '" + text + "' is not a number from " + std::to_string(lo) + " to " +
          std::to_string(hi));
  }
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  std::string imagePath = TAVREL_FIRMWARE_ELF;
  uint64_t runs = 1000, seed = 1, only = 0;
  bool hasOnly = false;
  // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed.
  uint64_t jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value it returns, so the loop does not take that value for an option or
    // an image path.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage("");
    } else if (a == "--runs") {
      runs = number(a, value(), 1, 1'000'000);
    } else if (a == "--seed") {
      seed = number(a, value(), 0, UINT64_MAX);
    } else if (a == "--jobs") {
      jobs = number(a, value(), 1, 1024);
    } else if (a == "--only") {
      // The limit is UINT32_MAX because the index is narrowed to 32 bits for makeSchedule. It is
      // not checked against --runs.
      only = number(a, value(), 0, UINT32_MAX);
      hasOnly = true;
    } else if (!a.empty() && a[0] == '-') {
      usage("unknown option " + a);
    } else {
      imagePath = a;
    }
  }
  // The lambda is called on the spot so that image can be initialised from inside a try block and
  // still live in main's scope.
  ElfImage image = [&] {
    try {
      return ElfImage::load(imagePath);
    } catch (const std::exception &e) {
      std::cerr << "tavrel-soak: " << imagePath << ": " << e.what() << "\n";
      std::exit(2);
    }
  }();
  // One shape serves all makeSchedule and runSchedule calls; a different one for the reports could
  // describe another schedule than the one that ran.
  const Shape shape;

  PassTimes pass;
  try {
    pass = measurePassTimes(image);
  } catch (const std::exception &e) {
    std::cerr << "tavrel-soak: " << imagePath << ": " << e.what() << "\n";
    return 2;
  }

  if (hasOnly) {
    const Schedule s = makeSchedule(seed, static_cast<uint32_t>(only), shape);
    const Result r = runSchedule(image, s, shape);
    std::printf("schedule %u of seed %llu:\n", s.index, static_cast<unsigned long long>(seed));
    for (const Fault &f : s.faults) {
      // A nonzero transaction marks a fault placed by transaction number and count; the others are
      // printed as a time window, converted from microseconds to seconds.
      if (f.transaction != 0) {
        std::printf("  %-12s transaction %u (x%u)\n", kindName(f.kind), f.transaction, f.count);
      } else {
        std::printf("  %-12s %.6f s .. %.6f s\n", kindName(f.kind), f.fromUs / 1e6, f.toUs / 1e6);
      }
    }
    std::printf("last end %.6f s (%s); %s", r.lastEndUs / 1e6, kindName(r.lastKind),
                outcomeName(r.outcome));
    if (r.outcome == Outcome::Right) std::printf(" after %.1f ms", r.toRightUs / 1e3);
    std::printf("\nlast reset %.6f s, first pass %.6f s (start-up %.1f ms), chip answered %.6f s",
                r.lastResetUs / 1e6, r.firstPassUs / 1e6, r.startUpUs / 1e3, r.answeredUs / 1e6);
    if (r.outcome == Outcome::Right) {
      std::printf("; right %.1f ms after %.6f s", r.fromReferenceUs / 1e3, r.referenceUs / 1e6);
    }
    std::printf("; frequenza %u Hz, CLK0 %.4f Hz%s, CLK1 %.4f Hz%s\n", r.frequenza, r.clk0Hz,
                r.clk0Running ? "" : " (off)", r.clk1Hz, r.clk1Running ? "" : " (off)");
    if (r.outcome == Outcome::Right) {
      std::printf("%s the bound of %.1f ms\n",
                  r.fromReferenceUs <= pass.boundUs ? "within" : "later than", pass.boundUs / 1e3);
    }
    std::printf("%s\n", commandLine(s, r, imagePath).c_str());
    // The condition is the whole && expression: 0 needs a right outcome and a time within the
    // bound, with equality still inside.
    return r.outcome == Outcome::Right && r.fromReferenceUs <= pass.boundUs ? 0 : 1;
  }

  const auto wall0 = std::chrono::steady_clock::now();
  // Sized before the threads start, so each run writes its own element without a lock and nothing
  // is reallocated under them.
  std::vector<Result> results(runs);
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  std::vector<double> cpu(jobs, 0.0);
  for (uint64_t j = 0; j < jobs; ++j) {
    // j is captured by value because the loop changes it while threads start; what is captured by
    // reference outlives them through the join below.
    pool.emplace_back([&, j] {
      timespec t0{};
      // This clock counts the calling thread alone, so both readings must be taken inside the
      // worker.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      // The atomic increment hands each index to exactly one worker, and a worker that finishes
      // early simply draws the next. Each one stops at its first index at or beyond runs.
      for (uint64_t i = next++; i < runs; i = next++) {
        results[i] = runSchedule(image, makeSchedule(seed, static_cast<uint32_t>(i), shape), shape);
      }
      timespec t1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s is
      // 1 - 0.8 = 0.2 s.
      cpu[j] = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
    });
  }
  // results and cpu may be read only after this join.
  for (std::thread &t : pool) t.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double cpuTotal = 0.0;
  for (double c : cpu) cpuTotal += c;

  std::printf("tavrel-soak: %llu schedules of seed %llu on %llu jobs: %.1f s wall, %.1f s CPU\n\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(jobs), wall, cpuTotal);
  std::map<Outcome, uint64_t> byOutcome;
  for (const Result &r : results) ++byOutcome[r.outcome];
  std::printf("%-18s %8s\n", "outcome", "runs");
  // The list fixes the row order, and operator[] supplies 0 for an outcome that did not occur.
  for (Outcome o : {Outcome::Right, Outcome::WrongFrequency, Outcome::NoOutput, Outcome::Stopped}) {
    std::printf("%-18s %8llu\n", outcomeName(o), static_cast<unsigned long long>(byOutcome[o]));
  }

  std::printf(
      "\nthe loop without faults: start-up %.1f ms (reset to the first pass), idle pass %.1f ms,\n"
      "pass with a step %.1f ms, programming %.1f ms (si5351_Init, its clear, the planner)\n"
      "bound: two idle passes, one programming and %llu ticks of pause phase = %.1f ms\n",
      pass.startUpUs / 1e3, pass.idlePassUs / 1e3, pass.stepPassUs / 1e3, pass.programmingUs / 1e3,
      static_cast<unsigned long long>(kBoundPauses), pass.boundUs / 1e3);

  // Takes a copy because it sorts. The vector must not be empty; an even count averages the middle
  // two, so {10, 20} gives 15.
  auto median = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? static_cast<double>(v[v.size() / 2])
                             : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
  };
  std::printf(
      "\ntime to right again (ms), by the kind that ended last: after the last end, and\n"
      "after the chip answers again or the first pass after the last reset, whichever is later\n");
  std::printf("%-14s %6s %9s %9s %9s %9s %5s  %s\n", "kind", "runs", "end med", "end worst",
              "ref med", "ref worst", "over", "slowest run");
  std::vector<uint64_t> over;
  for (int k = 0; k < kFaultKinds; ++k) {
    std::vector<uint64_t> fromEnd, fromRef;
    uint64_t slowest = 0, slowestUs = 0, overHere = 0;
    for (uint64_t i = 0; i < runs; ++i) {
      const Result &r = results[i];
      if (r.outcome != Outcome::Right || static_cast<int>(r.lastKind) != k) continue;
      fromEnd.push_back(r.toRightUs);
      fromRef.push_back(r.fromReferenceUs);
      // With >= a tie goes to the later index, and a time of 0 still records a run. The comma
      // keeps both assignments under the if.
      if (r.fromReferenceUs >= slowestUs) slowestUs = r.fromReferenceUs, slowest = i;
      if (r.fromReferenceUs > pass.boundUs) over.push_back(i), ++overHere;
    }
    // A kind without a right run gets no row, which also keeps median and max_element off an empty
    // vector.
    if (fromEnd.empty()) continue;
    std::printf("%-14s %6zu %9.1f %9.1f %9.1f %9.1f %5llu  --only %llu\n",
                kindName(static_cast<FaultKind>(k)), fromEnd.size(), median(fromEnd) / 1e3,
                *std::max_element(fromEnd.begin(), fromEnd.end()) / 1e3, median(fromRef) / 1e3,
                slowestUs / 1e3, static_cast<unsigned long long>(overHere),
                static_cast<unsigned long long>(slowest));
  }
  std::vector<uint64_t> startUps;
  uint64_t longestStartUp = 0, longestAt = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    startUps.push_back(results[i].startUpUs);
    // Strictly greater, so a tie keeps the earliest run here.
    if (results[i].startUpUs > longestStartUp) longestStartUp = results[i].startUpUs, longestAt = i;
  }
  std::printf(
      "\nstart-up after the last reset (to the first pass): median %.1f ms, longest %.1f ms"
      " (--only %llu)\n",
      median(startUps) / 1e3, longestStartUp / 1e3, static_cast<unsigned long long>(longestAt));
  if (over.empty()) {
    std::printf("every run right within the bound of %.1f ms\n", pass.boundUs / 1e3);
  } else {
    std::printf("runs right later than the bound of %.1f ms (each replays with):\n",
                pass.boundUs / 1e3);
    // The list is grouped by the kind that ended last, with rising indices inside each group.
    for (uint64_t i : over) {
      const Schedule s = makeSchedule(seed, static_cast<uint32_t>(i), shape);
      std::printf("  #%llu %.1f ms after %.6f s: %s\n", static_cast<unsigned long long>(i),
                  results[i].fromReferenceUs / 1e3, results[i].referenceUs / 1e6,
                  commandLine(s, results[i], imagePath).c_str());
    }
  }

  uint64_t failing = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    if (results[i].outcome == Outcome::Right) continue;
    // The heading is printed once, ahead of the first failing run, and not at all when there is
    // none.
    if (failing++ == 0) std::printf("\nruns that did not end right (each replays with):\n");
    const Schedule s = makeSchedule(seed, static_cast<uint32_t>(i), shape);
    std::printf("  #%llu %s: %s\n", static_cast<unsigned long long>(i),
                outcomeName(results[i].outcome), commandLine(s, results[i], imagePath).c_str());
  }
  return failing == 0 && over.empty() ? 0 : 1;
}
