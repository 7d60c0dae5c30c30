#!/bin/bash
# The real program under Xvfb: its window, title, position, controls and the
# version report, seen through the accessibility interface; then closed.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

readonly title="->Exemplo de Conferência para placas Orvanel E1"

step "title and centring"
x_window=$(drive x-window) || fail "the console's window is not on the X display"
{ read -r x_title; read -r x y width height; } <<<"$x_window"
[[ $x_title == "$title" ]] || problem "the window's title is '$x_title', expected '$title'"
accessible_window=$(drive window) || fail "the console's window is not on the accessibility bus"
read -r accessible_title <<<"$accessible_window"
[[ $accessible_title == "$title" ]] || problem "the window's accessible name is '$accessible_title', expected '$title'"
[[ "$width x $height" == "453 x 491" ]] || problem "the window's client area is $width x $height, expected 453 x 491"
centre_x=$(((E2E_SCREEN_WIDTH - width) / 2))
centre_y=$(((E2E_SCREEN_HEIGHT - height) / 2))
((x >= centre_x - 1 && x <= centre_x + 1 && y >= centre_y - 1 && y <= centre_y + 1)) ||
    problem "the window is at $x,$y, expected centred on the ${E2E_SCREEN_WIDTH}x${E2E_SCREEN_HEIGHT} screen at $centre_x,$centre_y"

step "version report"
expect_log 'Versão OCX -> '
log_text=$(drive text text "Log de Status") || fail "cannot read the log"
mapfile -t log_lines <<<"$log_text"
((${#log_lines[@]} == 2)) || fail "the log holds ${#log_lines[@]} lines at start, expected 2: $(printf '\n  %s' "${log_lines[@]}")"
[[ ${log_lines[0]} =~ ^\<[0-9]{2}:[0-9]{2}:[0-9]{2}\>\ -\ Versão\ DLL\ -\>\ [^[:space:]] ]] ||
    fail "first log line is '${log_lines[0]}', expected '<HH:MM:SS> - Versão DLL -> <version>'"
[[ ${log_lines[1]} =~ ^\<[0-9]{2}:[0-9]{2}:[0-9]{2}\>\ -\ Versão\ OCX\ -\>\ [^[:space:]] ]] ||
    fail "second log line is '${log_lines[1]}', expected '<HH:MM:SS> - Versão OCX -> <version>'"
[[ ${log_lines[0]} != *Falha && ${log_lines[1]} != *Falha ]] || fail "a version query failed: ${log_lines[*]}"

step "controls: role, name, position within the window, size, state, description (the tooltip, if any)"
drive widgets >"$E2E_WORK/widgets" || fail "cannot list the window's controls"
# role | accessible name | x y w h | state | description
expected_controls=(
    "push button|Inicializa Tarvik|9 26 117 25|enabled|Inicializa a Tarvik"
    "push button|Finaliza Tarvik|125 26 118 25|disabled|Finaliza a Tarvik"
    "label|Caminho do arquivo de configuração|6 59 211 13|enabled|"
    "text|Caminho do arquivo de configuração|5 75 268 21|enabled|"
    "panel|Parâmetros de Inicialização|0 2 277 103|enabled|"
    "panel|Placa|276 2 173 103|enabled|"
    "image|Imagem da placa E1|283 10 156 79|enabled|"
    "panel|Usuários em Conferência|0 105 450 250|enabled|"
    "push button|Cria Recurso (sala) de Conferência|5 126 216 31|enabled|"
    "push button|Exclui Recurso (sala) de Conferência|222 126 216 31|enabled|"
    "label|Selecione um Recurso:|8 177 132 13|enabled|"
    "combo box|Selecione um Recurso:|143 173 119 21|enabled|"
    "label|Porta:|8 217 35 13|enabled|"
    "text|Porta:|8 232 38 21|enabled|"
    "spin button|Porta:|46 232 15 21|enabled|"
    "push button|Inserir >>|64 230 73 25|enabled|"
    "label|Lista|142 214 26 13|enabled|"
    "list|Lista|141 230 58 97|enabled|"
    "label|Hab|213 214 22 13|enabled|"
    "list|Hab|199 230 60 97|enabled|"
    "push button|Remove Porta|141 328 122 22|enabled|"
    "push button|Habilita Porta|264 230 100 25|enabled|"
    "push button|Desabilita Porta|264 254 100 25|enabled|"
    "push button|Leia Me|338 299 108 25|enabled|Descrição e Procedimentos do Exemplo"
    "push button|Limpa Log|339 326 108 25|enabled|Limpa Log de Status"
    "text|Log de Status|0 357 453 134|enabled|"
)
for row in "${expected_controls[@]}"; do
    IFS='|' read -r role name geometry state description <<<"$row"
    found=$(awk -F'\t' -v OFS='|' -v role="$role" -v name="$name" '$1 == role && $2 == name { print $3, $4, $5 }' \
        "$E2E_WORK/widgets")
    if [[ -z $found ]]; then
        problem "no $role named '$name'"
        continue
    fi
    IFS='|' read -r found_geometry found_state found_description <<<"$found"
    [[ $found_geometry == "$geometry" ]] || problem "$role '$name' at $found_geometry, expected $geometry"
    [[ $found_state == "$state" ]] || problem "$role '$name' is $found_state, expected $state"
    [[ $found_description == "$description" ]] ||
        problem "$role '$name' has description '$found_description', expected '$description'"
done

port_text=$(drive text text "Porta:")
[[ $port_text == 1 ]] || problem "txtPorta shows '$port_text' at start, expected 1"
config_path=$(drive text text "Caminho do arquivo de configuração")
[[ $config_path == 'c:\Arquivos de programas\Tarvik4' ]] ||
    problem "txtFirmware shows '$config_path' at start, expected the default configuration path"
for list in Lista Hab; do
    [[ -z $(drive items list "$list") ]] || problem "list '$list' is not empty at start"
done

step "Limpa Log empties the log"
press "Limpa Log"
drive --timeout "$E2E_TIMEOUT" wait-text text "Log de Status" "" || fail "'Limpa Log' left text in the log"

step "closing with the driver stopped ends the program"
drive x-close
expect_console_exit "a close request with the driver stopped"
e2e_finish
