// The tallyport program: reads the command line and the configuration file,
// then runs the service until it fails or is shut down.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flag/flag.h"
#include "log/logger.h"
#include "tallyport/config.h"
#include "tallyport/tallyport.h"

int main(int argc, char** argv) {
  std::string configPath;
  tallyport::flag::FlagSet flags(argc > 0 ? argv[0] : "tallyport");
  flags.StringVar(&configPath, "config_path", "configs/tallyport.toml", "path to config file");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = flags.Parse(args);
  if (!outcome.proceed) {
    const std::string& text = outcome.stderr_text;
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(2, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return outcome.exit_status;
  }

  // A peer or a standard error that has gone away must surface as a write
  // error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  tallyport::Config config = tallyport::NewConfig();
  if (auto st = tallyport::DecodeConfigFile(configPath, config); !st) {
    tallyport::log::Fatal(st.error().Text());
  }
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (auto st = tallyport::LoadSessionKey(credentials ? credentials : "", config); !st) {
    tallyport::log::Fatal(st.error().Text());
  }
  if (auto st = tallyport::Start(config); !st) tallyport::log::Fatal(st.error().Text());
  return 0;
}
