# shellcheck shell=bash
# Reads the output of a litmus run and holds it against a list of expected
# failures. Sourced by litmus_test.sh and litmus_check_test.sh.
#
#   litmus_check OUTPUT LIST SUITE...
#
# OUTPUT is the file litmus wrote (standard output and error together). LIST
# is text with one expected failure a line, "suite number name why", blank
# lines and lines starting with # ignored. The SUITEs must all have run to
# their summary line.
#
# litmus writes a test as " N. name....... result", where the result is pass,
# FAIL, SKIPPED or something worse. It writes the number and name once when
# the test starts and again, after a carriage return, in front of the result.
# Warnings the test prints come between name and result on lines of their
# own, and the result then stands alone after a row of dots. A result's
# explanation in parentheses may run over more than one line. So the output
# is cut at every line end and carriage return and read piece by piece; each
# test's number, name and result are kept per suite.
#
# Every problem is written to standard error and the status is 1 when there
# was any; otherwise LITMUS_FAILURES holds the number of failures (all listed).

litmus_check() {
  local out=$1 list=$2
  shift 2
  local -a want_suites=("$@")
  unset LITMUS_FAILURES

  local -A name=() result=() context=() ran=() summary=() count=()
  local -a suites=() tests=() problems=()
  local suite="" pending="" piece line rest word key
  local -a pieces

  # The test waiting for its result ("suite:number"), if any, gets one.
  _lc_result() {
    local text=$1
    if [[ -z $pending ]]; then
      problems+=("a result with no test before it in suite ${suite:-?}: $text")
      return
    fi
    word=${text%% *}
    result[$pending]=$word
    context[$pending]=${text#"$word"}
    context[$pending]=${context[$pending]# }
    pending=""
  }

  # The piece after a test's name or after the row of dots: nothing yet, a
  # warning (the result comes later), or the result.
  _lc_rest() {
    local text=$1
    [[ -z $text ]] && return
    [[ $text == WARNING:* ]] && return
    _lc_result "$text"
  }

  _lc_no_result() {
    [[ -n $pending ]] || return 0
    problems+=("${pending%%:*} ${pending#*:}. ${name[$pending]}: no result")
    pending=""
  }

  local re_running="^-> running \`([^']+)':\$"
  local re_summary="^<- summary for \`([^']+)': of ([0-9]+) tests run: ([0-9]+) passed, ([0-9]+) failed\."
  local re_allskipped="^<- all tests skipped for \`([^']+)'\."
  local re_test='^ *([0-9]+)\. ([A-Za-z0-9_]+)\.* (.*)$'
  local re_dots='^    \.+ (.*)$'

  while IFS= read -r line || [[ -n $line ]]; do
    IFS=$'\r' read -ra pieces <<<"$line"
    for piece in "${pieces[@]}"; do
      [[ -z $piece ]] && continue
      if [[ $piece =~ $re_running ]]; then
        _lc_no_result
        suite=${BASH_REMATCH[1]}
        [[ -n ${ran[$suite]:-} ]] && problems+=("suite $suite ran twice")
        ran[$suite]=1
        count[$suite]=0
        suites+=("$suite")
      elif [[ $piece =~ $re_summary ]]; then
        _lc_no_result
        summary[${BASH_REMATCH[1]}]="${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
      elif [[ $piece =~ $re_allskipped ]]; then
        _lc_no_result
        summary[${BASH_REMATCH[1]}]="0 0 0"
      elif [[ $piece =~ $re_test ]]; then
        local num=${BASH_REMATCH[1]} tname=${BASH_REMATCH[2]}
        rest=${BASH_REMATCH[3]}
        if [[ -z $suite ]]; then
          problems+=("test $num. $tname before any suite")
          continue
        fi
        key=$suite:$num
        # The same test's name written again once it is over.
        if [[ $pending != "$key" || ${name[$key]} != "$tname" ]]; then
          _lc_no_result
          if [[ -n ${name[$key]:-} ]]; then
            problems+=("$suite $num. $tname: number already used by ${name[$key]}")
          elif ((num != count[$suite])); then
            problems+=("$suite $num. $tname: expected test number ${count[$suite]} next")
          fi
          name[$key]=$tname
          tests+=("$key")
          count[$suite]=$((count[$suite] + 1))
          pending=$key
        fi
        _lc_rest "$rest"
      elif [[ $piece =~ $re_dots ]]; then
        _lc_rest "${BASH_REMATCH[1]}"
      fi
      # Anything else is a warning's text, the rest of a result's
      # explanation, or litmus's totals of warnings and skipped tests.
    done
  done <"$out"
  _lc_no_result

  # Every suite asked for and every suite seen must have finished, and its
  # totals must agree with the results read: a result the reading missed
  # shows up here.
  local s run p f passed failed skipped total
  local -A need=()
  for s in "${want_suites[@]}" "${suites[@]}"; do need[$s]=1; done
  for s in "${!need[@]}"; do
    if [[ -z ${ran[$s]:-} ]]; then
      problems+=("suite $s did not run")
      continue
    fi
    if [[ -z ${summary[$s]:-} ]]; then
      problems+=("suite $s did not finish (no summary)")
      continue
    fi
    passed=0 failed=0 skipped=0 total=0
    for key in "${tests[@]}"; do
      [[ ${key%%:*} == "$s" ]] || continue
      total=$((total + 1))
      case ${result[$key]:-} in
        pass) passed=$((passed + 1)) ;;
        FAIL) failed=$((failed + 1)) ;;
        SKIPPED) skipped=$((skipped + 1)) ;;
      esac
    done
    read -r run p f <<<"${summary[$s]}"
    if ((run != total - skipped || p != passed || f != failed)); then
      problems+=("suite $s: litmus counts $run run, $p passed, $f failed; read $((total - skipped)) run, $passed passed, $failed failed")
    fi
  done

  # The list: each entry names a test that ran under that number and failed.
  local -A listed=()
  local esuite enum ename why n=0
  while read -r esuite enum ename why; do
    [[ -z $esuite || $esuite == \#* ]] && continue
    n=$((n + 1))
    if [[ ! $enum =~ ^[0-9]+$ || -z $ename || -z $why ]]; then
      problems+=("list entry $n is not \"suite number name why\": $esuite $enum $ename $why")
      continue
    fi
    key=$esuite:$enum
    listed[$key]=$ename
    if [[ -z ${name[$key]:-} ]]; then
      problems+=("listed failure $esuite $enum. $ename: no such test ran")
    elif [[ ${name[$key]} != "$ename" ]]; then
      problems+=("listed failure $esuite $enum. $ename: test $enum there is ${name[$key]}")
    elif [[ ${result[$key]:-} != FAIL ]]; then
      problems+=("listed failure $esuite $enum. $ename: did not fail (${result[$key]:-no result})")
    fi
  done <<<"$list"

  # Every failure (anything but pass and SKIPPED) must be listed.
  local nfail=0
  for key in "${tests[@]}"; do
    case ${result[$key]:-} in
      pass | SKIPPED | "") continue ;;
    esac
    nfail=$((nfail + 1))
    if [[ ${listed[$key]:-} != "${name[$key]}" ]]; then
      problems+=("unexpected failure ${key%%:*} ${key#*:}. ${name[$key]}: ${result[$key]} ${context[$key]}")
    fi
  done

  unset -f _lc_result _lc_rest _lc_no_result
  if ((${#problems[@]} > 0)); then
    printf 'litmus: %s\n' "${problems[@]}" >&2
    return 1
  fi
  # shellcheck disable=SC2034 # read by the caller
  LITMUS_FAILURES=$nfail
  return 0
}
