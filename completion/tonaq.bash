# SPDX-License-Identifier: MIT
# bash completion for tonaq and tonaq-mt.
# Plain compgen, so it works with or without the bash-completion package.

_tonaq() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local IFS=$'\n'
  COMPREPLY=()

  # After "--" every word is an input file, even one that begins with '-'.
  local i options_ended=
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && options_ended=1
  done

  # The program never takes a word that begins with '-' as a separate option
  # argument, so such values are offered attached (-e-kv8.png) only.
  if [[ -z $options_ended ]]; then
    case $prev in
      -d)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -X '-*' -- "$cur"))
        return 0 ;;
      -n)
        COMPREPLY=($(compgen -W $'2\n16\n64\n128\n256' -- "$cur"))
        return 0 ;;
      -s)
        COMPREPLY=($(compgen -W $'1\n3\n10' -- "$cur"))
        return 0 ;;
      -e)
        COMPREPLY=($(compgen -W '.png' -- "$cur"))
        return 0 ;;
    esac
    case $cur in
      -n?*)
        COMPREPLY=($(compgen -W $'-n2\n-n16\n-n64\n-n128\n-n256' -- "$cur"))
        return 0 ;;
      -s?*)
        COMPREPLY=($(compgen -W $'-s1\n-s3\n-s10' -- "$cur"))
        return 0 ;;
      -e*)
        COMPREPLY=($(compgen -W $'-e-kv8.png\n-e.png' -- "$cur"))
        return 0 ;;
    esac
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W $'-h\n-V\n-v\n-f\n-n\n-s\n-d\n-e\n--' -- "$cur"))
      return 0
    fi
  fi

  # Input files: PNG files, and directories to reach them; before "--" none
  # that begins with '-', which would be read as options.
  compopt -o filenames 2>/dev/null
  local candidate
  while IFS= read -r candidate; do
    [[ -z $options_ended && $candidate == -* ]] && continue
    COMPREPLY+=("$candidate")
  done < <(compgen -f -X '!*.png' -- "$cur"
           compgen -f -X '!*.PNG' -- "$cur"
           compgen -d -- "$cur")
  return 0
}

complete -F _tonaq tonaq tonaq-mt
