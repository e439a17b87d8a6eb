option(KM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KM_BUILD_TESTS "Build the tests" ON)
option(KM_BUILD_BENCH "Build the benchmarks" OFF)
# The agent stops itself at a named install step when a test asks (see agent/test_pause.h);
# on with the tests, off in the demo and benchmark builds, which build no tests.
option(KM_TEST_HOOKS "Let tests pause the agent at install steps" ${KM_BUILD_TESTS})

# Where the agent finds the maker's update server when the settings file names none.
set(KM_UPDATE_BASE_URL "http://127.0.0.1:8080/kormalva/" CACHE STRING "Default update server base address")
# The maker's home page, named in the mode-1 notification.
set(KM_HOME_PAGE "http://www.halvorix.hu" CACHE STRING "Maker's home page")
# Base64 Ed25519 public key of the maker; empty means only KMkiado.pub in the exe folder counts.
set(KM_MAKER_PUBLIC_KEY "" CACHE STRING "Maker's Ed25519 public key (base64)")

add_compile_options(-Wall -Wextra -Wpedantic)
# Binaries record only the shared libraries they call: Qt6::Gui hands every program that uses
# it libOpenGL and libGLX, which none of ours calls (Qt's own libraries load what they need).
add_link_options(LINKER:--as-needed)

if(KM_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Every project library builds as a static library with these settings.
function(km_library name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
