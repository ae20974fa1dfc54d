#compdef tonaq tonaq-mt
# SPDX-License-Identifier: MIT
# zsh completion for tonaq and tonaq-mt; installed as _tonaq in a folder of
# $fpath, where compinit finds it.
#
# The program never takes a word that begins with '-' as a separate option
# argument, so such values are offered attached (-e-kv8.png) only, and input
# names that begin with '-' only after "--".

local cur=${words[CURRENT]} prev=${words[CURRENT-1]}
integer i options_ended=0
for ((i = 2; i < CURRENT; i++)); do
  [[ ${words[i]} == -- ]] && options_ended=1
done

if (( ! options_ended )); then
  case $prev in
    -d) _path_files -/ -F '(-*)'; return ;;
    -n) compadd -- 2 16 64 128 256; return ;;
    -s) compadd -- 1 3 10; return ;;
    -e) compadd -- .png; return ;;
  esac
  case $cur in
    -n?*) compadd -- -n2 -n16 -n64 -n128 -n256; return ;;
    -s?*) compadd -- -s1 -s3 -s10; return ;;
    -e*) compadd -- -e-kv8.png -e.png; return ;;
    -*)
      local -a options=(
        '-h:print the usage text'
        '-V:print the version and the libpng and zlib versions'
        '-v:verbose: progress and a summary'
        '-f:overwrite existing outputs'
        '-n:number of colours, 2 to 256'
        '-s:sample factor, 1 or more'
        '-d:directory for the outputs'
        '-e:suffix of the output names'
        '--:end of the options'
      )
      _describe -t options option options
      return ;;
  esac
fi

# Input files: PNG files, and directories to reach them; before "--" none
# that begins with '-', which would be read as options.
local -a hidden=()
(( options_ended )) || hidden=('-*')
_path_files -g '*.(png|PNG)(-.)' -F hidden
_path_files -/ -F hidden
