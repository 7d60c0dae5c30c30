#!/bin/bash
# The Debian package CPack makes of this build tree, checked as a user gets it:
# its files, lintian, the desktop entry and the manual pages; then, unpacked
# into a scratch root, tarvik-sim's help and the console under Xvfb, whose
# "Leia Me" must open the Leiame.txt installed with it.
#   package_test.sh BIN_DIR CPACK_CONFIG
# BIN_DIR holds the built programs; CPACK_CONFIG is the build's CPackConfig.cmake.
source "$(dirname "$0")/../e2e/lib.sh"
e2e_setup "$@"
[[ $# -eq 2 && -f $2 ]] || fail "usage: $0 BIN_DIR CPACK_CONFIG (got CPACK_CONFIG '${2:-}')"
readonly cpack_config=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
readonly source_dir

readonly expected_files=(
    ./usr/bin/conferencia
    ./usr/bin/tarvik-sim
    ./usr/share/applications/conferencia.desktop
    ./usr/share/conferencia/Leiame.txt
    ./usr/share/doc/conferencia/changelog.gz
    ./usr/share/doc/conferencia/copyright
    ./usr/share/icons/hicolor/16x16/apps/conferencia.png
    ./usr/share/icons/hicolor/22x22/apps/conferencia.png
    ./usr/share/icons/hicolor/24x24/apps/conferencia.png
    ./usr/share/icons/hicolor/32x32/apps/conferencia.png
    ./usr/share/icons/hicolor/48x48/apps/conferencia.png
    ./usr/share/icons/hicolor/64x64/apps/conferencia.png
    ./usr/share/icons/hicolor/128x128/apps/conferencia.png
    ./usr/share/icons/hicolor/256x256/apps/conferencia.png
    ./usr/share/lintian/overrides/conferencia
    ./usr/share/man/man1/conferencia.1.gz
    ./usr/share/man/man1/tarvik-sim.1.gz
)

step "the package"
cpack --config "$cpack_config" -B "$E2E_WORK/cpack" >"$E2E_WORK/cpack.log" 2>&1 ||
    fail "cpack could not make the package (is the whole build tree built?):$(printf '\n%s' "$(cat "$E2E_WORK/cpack.log")")"
packages=("$E2E_WORK"/cpack/conferencia_*.deb)
[[ ${#packages[@]} -eq 1 && -f ${packages[0]} ]] || fail "cpack made no conferencia_*.deb: $(cat "$E2E_WORK/cpack.log")"
deb=${packages[0]}

step "its files (dpkg -c) and Depends"
dpkg -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$E2E_WORK/files"
printf '%s\n' "${expected_files[@]}" | sort >"$E2E_WORK/expected-files"
diff -u "$E2E_WORK/expected-files" "$E2E_WORK/files" >"$E2E_WORK/files.diff" ||
    problem "the package's files are not the expected ones (- missing, + unexpected):$(printf '\n%s' "$(tail -n +3 "$E2E_WORK/files.diff")")"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *libqt6widgets6* ]] ||
    problem "Depends is '$depends', without the libc6 and libqt6widgets6 that dpkg-shlibdeps finds"

step "lintian"
lintian_status=0
lintian --fail-on error,warning "$deb" >"$E2E_WORK/lintian.log" 2>&1 || lintian_status=$?
cat "$E2E_WORK/lintian.log"
((lintian_status == 0)) || problem "lintian reports errors or warnings (status $lintian_status), above"

step "unpacked into a scratch root"
root=$E2E_WORK/root
dpkg -x "$deb" "$root"

step "the desktop entry"
if ! desktop-file-validate "$root/usr/share/applications/conferencia.desktop" >"$E2E_WORK/desktop.log" 2>&1 ||
    [[ -s $E2E_WORK/desktop.log ]]; then
    problem "desktop-file-validate reports on conferencia.desktop: $(cat "$E2E_WORK/desktop.log")"
fi

step "the manual pages, with every warning groff has (-ww)"
for page in conferencia tarvik-sim; do
    if ! warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings=w -E UTF-8 -l -Tutf8 -Z \
        "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null); then
        problem "man cannot show $page(1): $warnings"
    elif [[ -n $warnings ]]; then
        problem "man reports on $page(1): $warnings"
    fi
done

step "tarvik-sim --help, and every command of it in tarvik-sim(1)"
help=$(LC_ALL=C.UTF-8 "$root/usr/bin/tarvik-sim" --help) || fail "the unpacked tarvik-sim --help failed"
[[ $help == "Uso: tarvik-sim "* ]] || problem "tarvik-sim --help starts with '${help%%$'\n'*}', expected 'Uso: tarvik-sim ...'"
# The usage column of the list under "Comandos:", up to the blank line after it.
mapfile -t commands < <(awk -F '  +' '/^Comandos:$/ { list = 1; next } list && /^$/ { exit } list { print $2 }' <<<"$help")
((${#commands[@]} > 0)) || problem "tarvik-sim --help lists no commands under 'Comandos:'"
manual=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/tarvik-sim.1.gz") ||
    fail "man cannot show the unpacked tarvik-sim(1)"
for command in "${commands[@]}"; do
    grep -q -F -- "$command" <<<"$manual" || problem "tarvik-sim(1) lacks the command '$command' of tarvik-sim --help"
done

step "the unpacked console starts with its two version lines"
# lib.sh starts the console from E2E_BIN.
# shellcheck disable=SC2034
E2E_BIN=$root/usr/bin
# Stands in for the desktop's opener, to record what "Leia Me" opens.
mkdir "$E2E_WORK/desktop"
cat >"$E2E_WORK/desktop/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$E2E_WORK/opened"
EOF
chmod +x "$E2E_WORK/desktop/xdg-open"
export PATH=$E2E_WORK/desktop:$PATH
e2e_start_console
expect_log 'Versão OCX -> '
log_text=$(drive text text "Log de Status") || fail "cannot read the log"
mapfile -t log_lines <<<"$log_text"
((${#log_lines[@]} == 2)) || fail "the log holds ${#log_lines[@]} lines at start, expected 2: $(printf '\n  %s' "${log_lines[@]}")"
[[ ${log_lines[0]} =~ ^\<[0-9:]{8}\>\ -\ Versão\ DLL\ -\>\ [^[:space:]] && ${log_lines[0]} != *Falha ]] ||
    problem "first log line is '${log_lines[0]}', expected '<HH:MM:SS> - Versão DLL -> <version>'"
[[ ${log_lines[1]} =~ ^\<[0-9:]{8}\>\ -\ Versão\ OCX\ -\>\ [^[:space:]] && ${log_lines[1]} != *Falha ]] ||
    problem "second log line is '${log_lines[1]}', expected '<HH:MM:SS> - Versão OCX -> <version>'"

step "\"Leia Me\" opens the Leiame.txt installed with the console"
press "Leia Me"
waited=0
until [[ -s $E2E_WORK/opened ]]; do
    ((waited++ < E2E_TIMEOUT * 10)) || fail "'Leia Me' opened nothing within ${E2E_TIMEOUT} s"
    sleep 0.1
done
opened=$(<"$E2E_WORK/opened")
[[ $opened == "file://$root/usr/share/conferencia/Leiame.txt" ]] ||
    problem "'Leia Me' opened '$opened', expected file://$root/usr/share/conferencia/Leiame.txt"
cmp -s "$root/usr/share/conferencia/Leiame.txt" "$source_dir/app/Leiame.txt" ||
    problem "the installed Leiame.txt is not app/Leiame.txt"

step "closing with the driver stopped ends the program"
drive x-close
expect_console_exit "a close request with the driver stopped"
e2e_finish
