#!/usr/bin/env bash
# Installs norvo into .venv (with what a fresh machine lacks) and runs the example.
#
# The first run builds the library's C++ extension modules, a few minutes of compiling that it
# shows step by step. A later run builds again only when the sources, the build files or the
# interpreter have changed since the last build that succeeded, which .venv keeps a stamp of.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

stamp_file=.venv/norvo-build.stamp
# What the build depends on: every file it reads, and the interpreter it builds for.
source_stamp() {
    {
        find src CMakeLists.txt pyproject.toml constraints.txt tools/install.sh tools/find-python.sh \
            -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha256sum
        .venv/bin/python -c 'import sys; print(sys.executable, sys.version)'
    } | sha256sum | cut -d' ' -f1
}

if [ -x .venv/bin/python ] && [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$(source_stamp 2>/dev/null)" ] &&
    .venv/bin/python -c 'import norvo.crypto, norvo.container' 2>/dev/null; then
    echo "norvo is built and installed in .venv, and nothing has changed since: no build this time."
else
    echo "Building norvo: its C++ extension modules, about 5 minutes on 2 cores (1 on 8), installed into"
    echo ".venv with their dependencies. Later runs skip this while nothing changes."
    NORVO_SHOW_BUILD=1 bash tools/install.sh
    source_stamp >"$stamp_file"
    echo "Build done."
fi
cd examples && ../.venv/bin/python road.py
