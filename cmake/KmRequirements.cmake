# A missing build requirement stops the configure step and names the Debian packages that
# provide it, so that no program or test is left out unnoticed. scripts/setup installs them all.

# km_require_package(<package> "<debian packages>" [find_package arguments ...])
macro(km_require_package package debianPackages)
    find_package(${package} ${ARGN})
    if(NOT ${package}_FOUND)
        message(FATAL_ERROR "${package} not found: install ${debianPackages} "
                            "(bash scripts/setup installs every build requirement)")
    endif()
endmacro()

# km_require_module(<prefix> <pkg-config module> "<debian packages>")
macro(km_require_module prefix module debianPackages)
    pkg_check_modules(${prefix} IMPORTED_TARGET ${module})
    if(NOT ${prefix}_FOUND)
        message(FATAL_ERROR "${module} not found: install ${debianPackages} "
                            "(bash scripts/setup installs every build requirement)")
    endif()
endmacro()
