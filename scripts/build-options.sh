# shellcheck shell=bash disable=SC2034
# Sourced by the test scripts: what every build of theirs shares.
# TGA_JOBS sets the jobs of each build and test run (default: the number of cores).
jobs="${TGA_JOBS:-$(nproc)}"
# Warnings are errors in every build the scripts make. The gdk-pixbuf loader module and the Qt
# plugin are built wherever their toolkits are found; on CI, where the set-up installs those,
# their absence is an error rather than a module quietly left out.
build_options=(-DTGA_WERROR=ON)
if [ "${CI:-}" = "true" ]; then
  build_options+=(-DTGA_GDK_PIXBUF=ON -DTGA_QT=ON)
fi
