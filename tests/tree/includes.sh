#!/usr/bin/env bash
# Includes run one way: forms, then toolkit/, then the run's core in run/,
# then pictures/ and files/. pictures/ may use QtGui at most, files/ QtCore
# at most, and run/ no Qt at all.
set -uo pipefail
cd "$(dirname "$0")/../.."
status=0
refuse() { # folder, pattern, why
    local hits
    hits=$(grep -nE "^#include [\"<]($2)" -r --include='*.h' --include='*.cpp' "$1" || true)
    if [ -n "$hits" ]; then
        echo "$1 $3:"; echo "$hits"; status=1
    fi
}
refuse pictures 'toolkit/|viewer/|options/|app/|winhelpers/|run/|files/|QWidget|QtWidgets|QApplication|QLabel|QPushButton' 'reaches up or into widgets'
refuse files 'toolkit/|viewer/|options/|app/|winhelpers/|run/|pictures/|QImage|QtGui|QWidget|QtWidgets|QPixmap|QApplication' 'reaches up or beyond QtCore'
refuse run 'toolkit/|viewer/|options/|app/|winhelpers/|Q' 'reaches up or uses Qt'
refuse toolkit 'viewer/|options/|app/|winhelpers/' 'reaches up into the forms'
if grep -n '^#include "' toolkit/Error.h; then echo "toolkit/Error.h must depend on nothing of ours"; status=1; fi
for f in $(grep -lE '^#include <Q' viewer options 2>/dev/null); do echo "form code uses Qt directly: $f"; status=1; done
[ $status -eq 0 ] && echo "includes run one way"
exit $status
