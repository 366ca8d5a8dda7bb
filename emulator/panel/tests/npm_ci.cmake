# Test set-up of the browser tests: installs the npm packages pinned by
# package-lock.json into DIR with `npm ci` (no browser download: the tests
# drive the system's Chromium). Skipped while the installed tree matches the
# lock file.
#   cmake -DDIR=... -DNPM=npm -P npm_ci.cmake
file(SHA256 "${DIR}/package-lock.json" lock)
set(stamp "${DIR}/node_modules/.tavrel-lock-sha256")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
  if(installed STREQUAL lock)
    message("node modules up to date")
    return()
  endif()
endif()
set(ENV{PUPPETEER_SKIP_DOWNLOAD} 1)
set(ENV{npm_config_fund} false)
set(ENV{npm_config_audit} false)
set(ENV{npm_config_update_notifier} false)
# --prefer-offline: a package already in npm's cache is taken from there
# without asking the registry whether it is current (the lock file names
# each version and its checksum, which npm checks either way).
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --ignore-scripts --prefer-offline
                WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR} (exit ${rc})")
endif()
file(WRITE "${stamp}" "${lock}")
