# Output of every kind a checkpoint must carry: every SGR form, CJK, combining
# marks, ZWJ emoji, OSC 8 links, sized strings, a wide character wrapping at
# the margin, long wrapped lines and an unfinished last line.
printf 'plain \033[1mbold\033[2mfaint\033[22m \033[3mit\033[23m \033[4mu\033[4:3mcurl\033[58;5;9mcol\033[58:2::1:2:3mrgb\033[59m\033[24m \033[5mb\033[6mB\033[25m \033[7mi\033[27m \033[8mh\033[28m \033[9ms\033[29m \033[53mo\033[55m \033[51mf\033[52me\033[54m \033[21md\033[0m\r\n'
printf '\033[31mred\033[42mgreen\033[38;5;200mx\033[48;5;17my\033[38;2;10;20;30mz\033[48:2::40:50:60mw\033[39;49m \033[73msup\033[74msub\033[75m \033[60mi\033[65m \033[11mfont\033[20mfrak\033[10m\033[26mp\033[50m\033[0m\r\n'
printf '漢字の行です。漢字の行です。漢字\r\n'
printf 'e\314\201 a\314\200\314\201 \360\237\221\250\342\200\215\360\237\221\251\342\200\215\360\237\221\247 \360\237\221\215\360\237\217\275 \342\235\244\357\270\217\r\n'
printf '\033]8;;https://example.com/a\033\\link\033]8;;\033\\ \033]8;id=x;https://example.com/b\033\\idlink\033]8;;\033\\\r\n'
printf 'sized \033]66;p=1:c=1;abc\a \033]66;p=1:c=3;defgh\a end\r\n'
printf 'abcdefghijklmnopqrs漢tail\r\n'
printf 'a long line that wraps over several rows of the narrow screen and then ends\r\n'
for i in 1 2 3 4 5 6; do printf 'line %s\r\n' $i; done
printf 'unfinished \033[1;32mlast\033[0m line \033]8;;https://example.com/t\033\\linked\033]8;;\033\\ 漢字 that wraps around the margin of the narrow screen again and again until it has left several rows in the scrollback and still goes on'
