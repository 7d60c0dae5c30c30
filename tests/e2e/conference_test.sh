#!/bin/bash
# The operator's typical road on the simulated board: start, create a room,
# insert two ports, a call on one of them, enable it, delete the room, stop.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

readonly time_stamp='^<[0-9]{2}:[0-9]{2}:[0-9]{2}> - '

step "start the driver"
press "Inicializa Tarvik"
expect_log "${time_stamp}Canais disponiveis: 60$"

step "create a room"
sim calls clear >/dev/null
press "Cria Recurso (sala) de Conferência"
room_line=$(drive --timeout "$E2E_TIMEOUT" wait-line text "Log de Status" "${time_stamp}Criou sala com handle [0-9]+$") ||
    fail "no 'Criou sala com handle' line after creating a room"
room=${room_line##* }
sim calls >"$E2E_WORK/create.calls"
expect_call_at 1 "^GetPortCount\(\) = 60$" "$E2E_WORK/create.calls"
expect_call_at 2 "^CreateConference\(1, 60\) = $room$" "$E2E_WORK/create.calls"

step "insert ports 1 and 2"
for port in 1 2; do
    press "Inserir >>"
    expect_log "${time_stamp}Adicionou porta $port no recurso $room$"
    drive wait-text text "Porta:" "$((port + 1))" || problem "txtPorta does not show $((port + 1)) after inserting port $port"
done
drive wait-items list Lista 1 2 >/dev/null || problem "lstPortas does not list ports 1 and 2"
sim calls >"$E2E_WORK/insert.calls"
expect_call_at 3 "^ConferenceAddPort\($room, 1\) = 0$" "$E2E_WORK/insert.calls"
expect_call_at 4 "^ConferenceDisablePort\($room, 1\) = 0$" "$E2E_WORK/insert.calls"
expect_call_at 5 "^ConferenceAddPort\($room, 2\) = 0$" "$E2E_WORK/insert.calls"
expect_call_at 6 "^ConferenceDisablePort\($room, 2\) = 0$" "$E2E_WORK/insert.calls"

step "a call on port 1"
sim ring 1 >/dev/null
expect_log "${time_stamp}\(Porta 1\) - Ring$"
expect_log "${time_stamp}\(Porta 1\) - Atendeu$"

step "enable port 1"
sim calls clear >/dev/null
drive select list Lista 1 || fail "cannot select port 1 in lstPortas"
press "Habilita Porta"
expect_log "${time_stamp}Porta 1 Habilitada$"
drive wait-items list Hab 1 >/dev/null || problem "lstHabilitadas does not list port 1"
sim calls >"$E2E_WORK/enable.calls"
expect_call_at 1 "^ConferenceEnablePort\($room, 1, 2\) = 0$" "$E2E_WORK/enable.calls"

step "the board holds port 1 enabled and port 2 disabled in the room"
rooms=$(sim_rooms)
[[ $rooms == "$room members=1,2 enabled=1" ]] ||
    problem "the board holds the rooms '$rooms', expected '$room members=1,2 enabled=1'"

step "delete the room"
press "Exclui Recurso (sala) de Conferência"
expect_log "${time_stamp}Excluiu sala com handle $room$"
expect_log "${time_stamp}\(Porta 1\) - Desabilita e desliga porta 1$"
expect_log "${time_stamp}\(Porta 2\) - Desabilita e desliga porta 2$"
drive wait-items list Lista >/dev/null || problem "lstPortas still lists ports after the last room was deleted"
rooms=$(sim_rooms)
[[ -z $rooms ]] || problem "the board still holds the rooms '$rooms' after the last one was deleted"

step "stop the driver and close"
press "Finaliza Tarvik"
expect_log "${time_stamp}Placa Finalizada$"
window_log=$(drive text text "Log de Status")
drive x-close
expect_console_exit "a close request with the driver stopped"

step "the day's file holds every line the window showed"
status_files=("$E2E_WORK"/state/conferencia/status-*.log)
[[ ${#status_files[@]} -ge 1 && -f ${status_files[-1]} ]] ||
    fail "no status-AAAA-MM-DD.log in $E2E_WORK/state/conferencia"
file_log=$(cat "${status_files[@]}")
[[ $file_log == "$window_log" ]] ||
    problem "the status file differs from the window's log:$(printf '\n%s' "$(diff <(echo "$window_log") <(echo "$file_log"))")"
e2e_finish
