# bash completion for zem-sync
_zem_sync() {
  local cur prev words cword
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev=""
  [ "$COMP_CWORD" -gt 0 ] && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "pull status help --help -h --version -V" -- "$cur")
    return 0
  fi
  case "${COMP_WORDS[1]}" in
    pull)
      if [ "$prev" = "--branch" ]; then
        # The branches of the work tree named so far, when there is one (so
        # only with the work tree before --branch); a leading ~ is the home,
        # as the shell will read it.
        local i tree=""
        for ((i = 2; i < COMP_CWORD; i++)); do
          case "${COMP_WORDS[i]}" in
            --branch) ((i++)) ;;
            -*) ;;
            *) tree="${COMP_WORDS[i]}" ;;
          esac
        done
        [[ "$tree" == "~" || "$tree" == "~/"* ]] && tree="$HOME${tree:1}"
        local branches=""
        # origin/HEAD names no branch of its own.
        [ -n "$tree" ] && branches="$(git -C "$tree" for-each-ref --format='%(refname:strip=3)' \
          refs/remotes/origin 2>/dev/null | grep -vx HEAD)"
        mapfile -t COMPREPLY < <(compgen -W "$branches" -- "$cur")
        return 0
      fi
      if [[ "$cur" == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "--branch --json --help" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        compopt -o filenames 2>/dev/null
      fi
      ;;
    status)
      if [[ "$cur" == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
      else
        # The work tree whose last pull to show.
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        compopt -o filenames 2>/dev/null
      fi
      ;;
    help)
      [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "pull status help" -- "$cur")
      ;;
  esac
  return 0
}
complete -F _zem_sync zem-sync
