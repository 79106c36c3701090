// kestrune-probe doctor [TIME|now]: the command line; the doctor itself is
// probe/doctor/.
#include <cstdint>
#include <cstdio>

#include "probe/commands/commands.h"
#include "probe/common/arguments.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"
#include "probe/doctor/doctor.h"

namespace kestrune::probe {

int run_doctor(int argc, char** argv) {
  uint32_t wall_time = 0;
  ReadOptions read;
  if (!read_options("doctor", "doctor [TIME|now]", argc, argv, 2, nullptr, 0, read))
    return EXIT_USAGE;
  const char* wall = read.operands > 0 ? argv[read.operand[0]] : "now";
  if (read.operands > 1) {
    std::fprintf(stderr, "kestrune-probe: doctor takes 0 or 1 argument, got %d: doctor [TIME|now]\n",
                 read.operands);
    return EXIT_USAGE;
  }
  if (!parse_wall_time(wall, wall_time)) {
    std::fprintf(stderr, "kestrune-probe: doctor: argument 1 (\"%s\") is not %s\n", wall,
                 WALL_TIME_KIND);
    return EXIT_USAGE;
  }
  return doctor(wall_time, wall);
}

}  // namespace kestrune::probe
