#!/bin/sh
# The git commands of the sync scenario executable, in its order, on the same
# kind of repositories, run by the shell: the baseline of the scenario
# benchmark. Output is captured by the caller, as the executable captures
# git's.
set -eu
email=zem-test@example.invalid
git --version >/dev/null
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
remote=$t/fake-remote.git seeder=$t/seeder worktree=$t/worktree

git init --bare --initial-branch=main "$remote"
git clone "$remote" "$seeder"
git -C "$seeder" config user.email "$email"
git -C "$seeder" config user.name zem-test
branch=$(git -C "$seeder" symbolic-ref --short HEAD)
printf 'seed\n' >"$seeder/seed.txt"
git -C "$seeder" add seed.txt
git -C "$seeder" -c "user.email=$email" -c user.name=zem-test commit -m "seed commit"
git -C "$seeder" rev-parse --short HEAD
git -C "$seeder" push origin "$branch"

git clone "$remote" "$worktree"
git -C "$worktree" config user.email "$email"
git -C "$worktree" config user.name zem-test
git -C "$worktree" branch --unset-upstream || true
if git -C "$worktree" rev-parse --abbrev-ref '@{upstream}'; then exit 1; fi

printf 'seed v2\n' >"$seeder/seed.txt"
git -C "$seeder" add seed.txt
git -C "$seeder" -c "user.email=$email" -c user.name=zem-test commit -m "seed commit v2"
git -C "$seeder" rev-parse --short HEAD
git -C "$seeder" push origin "$branch"

git -C "$worktree" stash --include-untracked || true
git -C "$worktree" fetch origin "$branch"
git -C "$worktree" rebase -X theirs "origin/$branch"
[ "$(cat "$worktree/seed.txt")" = "seed v2" ]
