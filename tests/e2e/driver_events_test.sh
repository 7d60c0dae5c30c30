#!/bin/bash
# The real program on the simulated board: start the driver, line events from
# the board's side, the close guard while the driver runs, a stop the board
# fails and its retry, close.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

readonly time_stamp='^<[0-9]{2}:[0-9]{2}:[0-9]{2}> - '

step "start the driver"
sim calls clear >/dev/null
press "Inicializa Tarvik"
expect_log "${time_stamp}Inicialização da Tarvik OK\. $"
expect_log "${time_stamp}Placas Detectadas: 2$"
expect_log "${time_stamp}Canais disponiveis: 60$"
drive wait-enabled "push button" "Finaliza Tarvik" true || problem "'Finaliza Tarvik' is not enabled after the start"
[[ $(drive enabled "push button" "Inicializa Tarvik") == false ]] ||
    problem "'Inicializa Tarvik' is still enabled after the start"

step "what the console asked of the board to start it"
sim calls >"$E2E_WORK/start.calls"
# The path as typed; the trace may escape its backslashes.
expect_call_at 1 '^ConfigPath := "c:\\{1,2}Arquivos de programas\\{1,2}Tarvik4"$' "$E2E_WORK/start.calls"
expect_call_at 2 '^StartDriver\(\) = 0$' "$E2E_WORK/start.calls"
expect_call_at 3 '^GetErrorMessage\(0, ' "$E2E_WORK/start.calls"
expect_call_at 4 '^GetCardCount\(\) = 2$' "$E2E_WORK/start.calls"
expect_call_at 5 '^GetPortCount\(\) = 60$' "$E2E_WORK/start.calls"
expect_call_count 60 '^CreateE1Thread\([0-9]+\) = 0$' "$E2E_WORK/start.calls"
expect_call_count 2 '^SetCardOptionA\([12], 1\) = 0$' "$E2E_WORK/start.calls"
expect_call_count 2 '^SetCardOptionB\([12], 2\) = 0$' "$E2E_WORK/start.calls"
expect_call_count 60 '^SetChannelNumber\([0-9]+, ' "$E2E_WORK/start.calls"
expect_call_count 240 '^SetChannelParameter\(' "$E2E_WORK/start.calls"
# Port 60, the last one, is configured in the order the board expects.
grep -E '^Set[A-Za-z]+\(60, ' "$E2E_WORK/start.calls" >"$E2E_WORK/port60.calls" || true
expect_call_at 1 '^SetChannelParameter\(60, 10, 1\) = 0$' "$E2E_WORK/port60.calls"
expect_call_at 2 '^SetChannelNumber\(60, "[0-9]{10}"\) = 0$' "$E2E_WORK/port60.calls"
expect_call_at 3 '^SetChannelParameter\(60, 7, 4\) = 0$' "$E2E_WORK/port60.calls"
expect_call_at 4 '^SetChannelParameter\(60, 9, 1\) = 0$' "$E2E_WORK/port60.calls"
expect_call_at 5 '^SetChannelParameter\(60, 8, 2\) = 0$' "$E2E_WORK/port60.calls"

step "a ring on port 3 is answered"
sim calls clear >/dev/null
sim ring 3 >/dev/null
expect_log "${time_stamp}\(Porta 3\) - Ring$"
expect_log "${time_stamp}\(Porta 3\) - Atendeu$"
expect_log_order "(Porta 3) - Ring" "(Porta 3) - Atendeu"
sim calls >"$E2E_WORK/ring.calls"
expect_call_at 1 '^PickUp\(3, 100\) = 0$' "$E2E_WORK/ring.calls"

step "digits, the caller hanging up and an alarm"
sim digits 3 '5#' >/dev/null
expect_log "${time_stamp}\(Porta 3\) - Digito 5$"
expect_log "${time_stamp}\(Porta 3\) - Digito #$"
sim hangup 3 >/dev/null
expect_log "${time_stamp}\(Porta 3\) - E1 Fim da Chamada$"
sim alarm 2 1 2 1 >/dev/null
expect_log "${time_stamp}Placa 2 ->Alarme remoto ON$"

step "closing is refused while the driver runs"
drive x-close
dialog=$(drive --timeout "$E2E_TIMEOUT" dialog) || fail "no 'Aviso' box after a close request with the driver running"
[[ $dialog == *"Você deve finalizar o driver antes de fechar a aplicação"* ]] ||
    problem "the box shown on closing reads '$dialog'"
drive --timeout "$E2E_TIMEOUT" dialog-press OK
drive wait-window >/dev/null || fail "the window went away although the driver runs"
kill -0 "$CONSOLE_PID" 2>/dev/null || fail "the console ended although the driver runs"

step "a stop the board fails leaves the stop to be tried again"
sim calls clear >/dev/null
sim fail StopDriver 1104 >/dev/null
press "Finaliza Tarvik"
expect_log "${time_stamp}Erro ao finalizar placa$"
[[ $(drive enabled "push button" "Finaliza Tarvik") == true ]] ||
    problem "'Finaliza Tarvik' is disabled after a failed stop, with the driver still running"
[[ $(drive enabled "push button" "Inicializa Tarvik") == false ]] ||
    problem "'Inicializa Tarvik' is enabled after a failed stop, with the driver still running"
sim calls >"$E2E_WORK/failed-stop.calls"
expect_call_count 60 '^HangUp\([0-9]+\) = ' "$E2E_WORK/failed-stop.calls"
expect_call_count 60 '^DestroyE1Thread\([0-9]+\) = 0$' "$E2E_WORK/failed-stop.calls"
expect_call_at "$(wc -l <"$E2E_WORK/failed-stop.calls")" '^StopDriver\(\) = 1104$' "$E2E_WORK/failed-stop.calls"
drive x-close
dialog=$(drive --timeout "$E2E_TIMEOUT" dialog) || fail "no 'Aviso' box after a close request with the stop failed"
[[ $dialog == *"Você deve finalizar o driver antes de fechar a aplicação"* ]] ||
    problem "the box shown on closing after the failed stop reads '$dialog'"
drive --timeout "$E2E_TIMEOUT" dialog-press OK
kill -0 "$CONSOLE_PID" 2>/dev/null || fail "the console ended although the driver still runs"

step "the stop tried again succeeds"
sim calls clear >/dev/null
press "Finaliza Tarvik"
expect_log "${time_stamp}Placa Finalizada$"
drive wait-enabled "push button" "Inicializa Tarvik" true || problem "'Inicializa Tarvik' is not enabled after the stop"
[[ $(drive enabled "push button" "Finaliza Tarvik") == false ]] ||
    problem "'Finaliza Tarvik' is still enabled after the stop"
sim calls >"$E2E_WORK/stop.calls"
expect_call_count 60 '^HangUp\([0-9]+\) = ' "$E2E_WORK/stop.calls"
# The failed stop destroyed the E1 threads already: the board answers each destruction with an error.
expect_call_count 60 '^DestroyE1Thread\([0-9]+\) = ' "$E2E_WORK/stop.calls"
expect_log "${time_stamp}\(Porta 60\) - Erro ao destruir Thread E1$"
expect_call_at "$(wc -l <"$E2E_WORK/stop.calls")" '^StopDriver\(\) = 0$' "$E2E_WORK/stop.calls"

step "closing with the driver stopped ends the program"
drive x-close
expect_console_exit "a close request with the driver stopped"
e2e_finish
