# SPDX-License-Identifier: MIT
# fish completion for tonaq and tonaq-mt; installed as tonaq.fish and
# tonaq-mt.fish in a vendor_completions.d folder, where fish finds it.
#
# The program never takes a word that begins with '-' as a separate option
# argument, so such values are offered attached (-e-kv8.png) only, and input
# names that begin with '-' only after "--".

# True when "--" stands before the word being completed.
function __tonaq_options_ended
    set -l words (commandline -opc)
    contains -- -- $words[2..-1]
end

function __tonaq_suffixes
    if string match -q -- '-e*' (commandline -ct)
        printf '%s\n' -kv8.png .png
    else
        echo .png
    end
end

# Directories, but none whose name begins with '-'. In "-dpics" the
# directory is what follows "-d".
function __tonaq_directories
    set -l word (string replace -r -- '^-d' '' (commandline -ct))
    for path in $word*/
        string match -q -- '-*' $path; or echo $path
    end
end

# Input files: PNG files, and directories to reach them; before "--" none
# that begins with '-', which would be read as options.
function __tonaq_inputs
    set -l word (commandline -ct)
    set -l ended (__tonaq_options_ended; and echo yes)
    for path in $word*
        if string match -q -- '-*' $path; and test -z "$ended"
            continue
        else if test -d $path
            echo $path/
        else if string match -qr -- '\.(png|PNG)$' $path
            echo $path
        end
    end
end

for command in tonaq tonaq-mt
    complete -c $command -e
    complete -c $command -f -a '(__tonaq_inputs)'
    set -l unless_ended -n 'not __tonaq_options_ended'
    complete -c $command $unless_ended -s h -d 'Print the usage text'
    complete -c $command $unless_ended -s V -d 'Print the version and the libpng and zlib versions'
    complete -c $command $unless_ended -s v -d 'Verbose: progress and a summary'
    complete -c $command $unless_ended -s f -d 'Overwrite existing outputs'
    complete -c $command $unless_ended -s n -x -a '2 16 64 128 256' -d 'Number of colours, 2 to 256'
    complete -c $command $unless_ended -s s -x -a '1 3 10' -d 'Sample factor, 1 or more'
    complete -c $command $unless_ended -s d -x -a '(__tonaq_directories)' -d 'Directory for the outputs'
    complete -c $command $unless_ended -s e -x -a '(__tonaq_suffixes)' -d 'Suffix of the output names'
end
