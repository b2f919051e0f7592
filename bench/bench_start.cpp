// BenchStart.exe: the starter of the start-up benchmark (a console program).
//
//   BenchStart startup ROUNDS FOLDER
//     Installs FOLDER\BenchApp.exe as <local app data>\Vandrel\Vandrel.exe,
//     then, ROUNDS times and in a rotating order, starts the stand-in
//     directly and through FOLDER\BenchStub.exe, FOLDER\BenchFloor.exe,
//     FOLDER\BenchFloorManifest.exe (the floor stub with the product's
//     manifest) and FOLDER\Tarnwick.exe. Each sample is the time from just before
//     CreateProcessW to the stand-in's first performance-counter reading.
//   BenchStart failure ROUNDS EXE
//     Removes the installed stand-in, then starts EXE ROUNDS times and times
//     each run from just before CreateProcessW to its end.
//
// Prints medians (and the spread) in microseconds.
#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_shared.h"

namespace {

// The leading blank separates the first argument from the closing quote that Start puts after the
// program name.
constexpr wchar_t kArguments[] = L" one two three";

void Print(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written,
            nullptr);
}

template <typename... Args>
void Printf(const char* format, Args... args) {
  char line[512];
  snprintf(line, sizeof(line), format, args...);
  Print(line);
}

// The product is formed in double, so a large tick count cannot overflow an integer. At 10,000,000
// ticks a second, 25,000 ticks give 2,500 microseconds.
double TicksToMicroseconds(LONGLONG ticks) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(frequency.QuadPart);
}

LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Takes a copy, because sorting the caller's samples would lose their order by round, on which the
// paired differences depend. An even count gives the mean of the two middle values: 1, 3, 5, 9
// gives 4.
double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::wstring InstalledApplication() {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return {};
  }
  return std::wstring(folder) + L"\\Vandrel\\Vandrel.exe";
}

// Starts `exe` with the benchmark's arguments; the process handle, or null.
HANDLE Start(const std::wstring& exe, LONGLONG& started) {
  // CreateProcessW may write into its command line, so it gets a modifiable string. The quotes
  // keep a path with blanks in one piece.
  std::wstring command_line = L"\"" + exe + L"\"" + kArguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // Read last, once the strings and structures are ready, so that only the start itself is timed.
  started = Now();
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return nullptr;
  }
  // Only the process handle goes back, and the caller has to close it.
  CloseHandle(info.hThread);
  return info.hProcess;
}

struct Variant {
  const char* name;
  std::wstring exe;
  std::vector<double> samples;
};

int RunStartup(int rounds, const std::wstring& folder) {
  const std::wstring installed = InstalledApplication();
  if (installed.empty()) {
    Print("no local application-data folder\n");
    return 1;
  }
  const std::wstring vandrel_folder = installed.substr(0, installed.rfind(L'\\'));
  CreateDirectoryW(vandrel_folder.substr(0, vandrel_folder.size()).c_str(), nullptr);
  if (!CopyFileW((folder + L"\\BenchApp.exe").c_str(), installed.c_str(), FALSE)) {
    Printf("cannot install the stand-in (error %lu)\n", GetLastError());
    return 1;
  }

  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(LONGLONG), tarnwick::bench::kStampMapping);
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, tarnwick::bench::kStampEvent);
  if (mapping == nullptr || ready == nullptr) {
    Print("cannot create the stamp block\n");
    return 1;
  }
  auto* stamp = static_cast<volatile LONGLONG*>(
      MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(LONGLONG)));

  // The order counts: the figures below take index 0 as the direct start, 2 and 3 as the two
  // floors, and the last as the launcher.
  std::vector<Variant> variants = {
      {"direct", installed, {}},
      {"stub", folder + L"\\BenchStub.exe", {}},
      {"floor", folder + L"\\BenchFloor.exe", {}},
      {"floor+mf", folder + L"\\BenchFloorManifest.exe", {}},
      {"launcher", folder + L"\\Tarnwick.exe", {}},
  };
  const size_t count = variants.size();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < count; ++i) {
      // Each round begins one variant further on, so that none keeps a fixed place: round 0 begins
      // with direct, round 1 begins with stub and ends with direct.
      Variant& variant = variants[(i + round) % count];
      ResetEvent(ready);
      LONGLONG started = 0;
      HANDLE process = Start(variant.exe, started);
      if (process == nullptr) {
        Printf("%s: cannot start (error %lu)\n", variant.name, GetLastError());
        return 1;
      }
      if (WaitForSingleObject(ready, 20000) != WAIT_OBJECT_0) {
        Printf("%s: the stand-in never reported\n", variant.name);
        return 1;
      }
      variant.samples.push_back(TicksToMicroseconds(*stamp - started));
      WaitForSingleObject(process, 20000);
      CloseHandle(process);
      Sleep(20);  // let the stand-in's process go away
    }
  }

  // Overhead: the variant's median less the direct start's median, and, less
  // sensitive to a machine whose load drifts, the median of the differences
  // to the direct start of the same round.
  const double direct = Median(variants[0].samples);
  std::vector<double> overheads(count);
  std::vector<double> paired_overheads(count);
  for (size_t v = 0; v < count; ++v) {
    std::vector<double> differences;
    for (int round = 0; round < rounds; ++round) {
      // Rounds of 1,000 and 1,400 us direct and of 1,600 and 2,000 us through a stub give 600
      // twice, however much the second round was slowed.
      differences.push_back(variants[v].samples[round] - variants[0].samples[round]);
    }
    overheads[v] = Median(variants[v].samples) - direct;
    paired_overheads[v] = Median(differences);
  }
  Printf("start-up, CreateProcessW to the stand-in's first instruction (%d rounds)\n", rounds);
  Printf("  %-9s %10s %10s %10s %13s %13s\n", "variant", "median us", "min us", "max us",
         "overhead us", "paired us");
  for (size_t v = 0; v < count; ++v) {
    const Variant& variant = variants[v];
    const auto [low, high] = std::minmax_element(variant.samples.begin(), variant.samples.end());
    Printf("  %-9s %10.0f %10.0f %10.0f %13.0f %13.0f\n", variant.name, Median(variant.samples),
           *low, *high, overheads[v], paired_overheads[v]);
  }
  const size_t launcher = count - 1;
  // Noise can make a small overhead zero or negative, and a ratio to it would mean nothing. 11,000
  // us against 10,000 us prints 1.10. The target is only shown and does not change the exit code.
  if (overheads[2] > 0 && paired_overheads[2] > 0) {
    Printf("  launcher overhead / floor overhead: %.2f (paired %.2f; target at most 1.10)\n",
           overheads[launcher] / overheads[2], paired_overheads[launcher] / paired_overheads[2]);
  }
  if (overheads[3] > 0 && paired_overheads[3] > 0) {
    Printf("  launcher overhead / floor+manifest overhead: %.2f (paired %.2f)\n",
           overheads[launcher] / overheads[3], paired_overheads[launcher] / paired_overheads[3]);
  }
  return 0;
}

int RunFailure(int rounds, const std::wstring& exe) {
  const std::wstring installed = InstalledApplication();
  DeleteFileW(installed.c_str());
  // Tests for the file itself and not DeleteFileW's result, since that call also fails when there
  // was no file to remove.
  if (GetFileAttributesW(installed.c_str()) != INVALID_FILE_ATTRIBUTES) {
    Print("cannot remove the installed stand-in\n");
    return 1;
  }
  std::vector<double> samples;
  DWORD exit_code = 0;
  for (int round = 0; round < rounds; ++round) {
    LONGLONG started = 0;
    HANDLE process = Start(exe, started);
    if (process == nullptr) {
      Printf("cannot start (error %lu)\n", GetLastError());
      return 1;
    }
    if (WaitForSingleObject(process, 180000) != WAIT_OBJECT_0) {
      Print("the launcher did not end\n");
      return 1;
    }
    samples.push_back(TicksToMicroseconds(Now() - started));
    // Overwritten in each round, so the exit code printed is the last run's.
    GetExitCodeProcess(process, &exit_code);
    CloseHandle(process);
    Sleep(20);
  }
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  Printf("  median %.0f us, min %.0f us, max %.0f us over %d runs; exit code %lu\n",
         Median(samples), *low, *high, rounds, exit_code);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4) {
    // Text that is not a number gives 0 and so one round. At least one sample is needed for the
    // minimum and maximum to be dereferenced.
    const int rounds = std::max(1, _wtoi(argv[2]));
    if (lstrcmpW(argv[1], L"startup") == 0) {
      return RunStartup(rounds, argv[3]);
    }
    if (lstrcmpW(argv[1], L"failure") == 0) {
      return RunFailure(rounds, argv[3]);
    }
  }
  Print("usage: BenchStart startup ROUNDS FOLDER | failure ROUNDS EXE\n");
  return 2;
}
