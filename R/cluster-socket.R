# The package's own workers: forked copies of this process, or new R
# processes (see start_fresh()), each connected to it by a socket of its
# own, that run one job at a time and answer with its tag.
#
# A pool is an environment holding the workers (their process ids, their
# connections, the job each is busy with and since when) and the server
# socket they connect to. Forking costs the parent time in proportion to
# the memory it holds (the kernel copies its page tables), and a child's
# collections touch the pages it inherited, so a pool that outlives one call
# (`kept_pool()`) is made once and serves every later call whose source can
# travel to it (forked while this session is small, new processes once it is
# large); a source that only this process holds is read by a pool forked for
# the call, whose workers find it in their copy of memory.
#
# A worker that dies, or keeps silent past `timeout` (it is then ended), is
# replaced by a new worker and its job run again, at most `pool_retries` times
# per job; the job's answer depends only on its blocks, so the result does
# not change. A call that stops part-way ends the workers still busy on it:
# no answer is ever left owed for a later call to take.

pool_retries <- 2L

# Answers larger than this many bytes travel through a file in memory-backed
# space, where the machine has one (see spill_dir()): R reads a socket a few
# kilobytes at a time, a file in one go, and this process, which reads every
# answer, is the one that waits (a tenth of a second against a third for an
# answer of 72 MB, tree nodes of 1e6 groups).
spill_bytes <- 2^22

# The pool kept for the session, made on first use.
kept <- new.env(parent = emptyenv())

kept_pool <- function() {
  # A forked child of the process that made the pool (mclapply(), a fork
  # cluster) holds a copy of it: the workers are its parent's, and the child
  # makes a pool of its own.
  if (!is.null(kept$pool) && !identical(kept$pool$owner, Sys.getpid())) kept$pool <- NULL
  if (is.null(kept$pool)) {
    kept$pool <- new_pool()
    kept$pool$kept <- TRUE
    if (is.null(kept$finalizer)) {
      kept$finalizer <- TRUE
      reg.finalizer(kept, function(e) {
        if (!is.null(e$pool) && identical(e$pool$owner, Sys.getpid())) pool_close(e$pool)
      }, onexit = TRUE)
    }
  }
  kept$pool
}

new_pool <- function() {
  pool <- new.env(parent = emptyenv())
  pool$owner <- Sys.getpid()
  pool$pid <- integer()
  pool$fresh <- logical()
  pool$con <- list()
  pool$busy <- integer()
  pool$since <- numeric()
  pool$pending <- integer()
  pool$starting <- character()
  pool$server <- NULL
  pool$spill <- NULL
  pool
}

# A folder for large answers, in /dev/shm where it can be written (space in
# memory, on Linux), or NULL: answers then all go by the socket. /dev/shm is
# shared by the machine's users: the folder is this user's alone.
spill_dir <- function() {
  if (!dir.exists("/dev/shm") || file.access("/dev/shm", 2L) != 0L) return(NULL)
  sweep_spill_dirs()
  # Named after this process, so that each process knows its own.
  dir <- tempfile(sprintf("tolvic-answers-%d-", Sys.getpid()), tmpdir = "/dev/shm")
  if (!dir.create(dir, showWarnings = FALSE, mode = "0700")) return(NULL)
  dir
}

# Folders of answers whose process has gone without removing them (a
# forked child of a session ends without its finalizers): those of this
# user that it can remove, for processes that no longer run.
sweep_spill_dirs <- function() {
  if (!dir.exists("/proc/self")) return(invisible())
  dirs <- list.files("/dev/shm", "^tolvic-answers-[0-9]+-", full.names = TRUE)
  pids <- sub("^tolvic-answers-([0-9]+)-.*$", "\\1", basename(dirs))
  gone <- !dir.exists(file.path("/proc", pids)) & file.access(dirs, 2L) == 0L
  unlink(dirs[gone], recursive = TRUE)
  invisible()
}

# Runs on a worker: a large answer written to the pool's folder, and in its
# place where to find it; as it is where it is small, or cannot be written.
spill_answer <- function(pool, value) {
  if (is.null(pool$spill) || utils::object.size(value) < spill_bytes) return(value)
  path <- file.path(pool$spill, sprintf("%d-%s", Sys.getpid(), basename(tempfile(""))))
  written <- tryCatch(write_answer(value, path), error = function(e) FALSE)
  if (!written) {
    unlink(path)
    return(value)
  }
  structure(list(path = path), class = "tolvic_spilled")
}

write_answer <- function(value, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  serialize(value, con, xdr = FALSE)
  TRUE
}

# The answer of a worker, as list(value): read from its file (which is then
# removed) where it was large; NULL where the file cannot be read.
spilled_answer <- function(value) {
  if (!inherits(value, "tolvic_spilled")) return(list(value))
  if (!file.exists(value$path)) return(NULL)
  on.exit(unlink(value$path))
  tryCatch(list(read_answer(value$path)), error = function(e) NULL)
}

read_answer <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  unserialize(con)
}

# An id that a connecting worker must show, so that nothing else on the
# machine is taken for one. It does not draw from the random number
# generator, which belongs to the caller.
pool_token <- function() {
  paste(Sys.getpid(), format(as.numeric(Sys.time()) * 1e6, scientific = FALSE),
        basename(tempfile("")), sep = "-")
}

pool_listen <- function(pool) {
  if (!is.null(pool$server)) return(invisible())
  first <- 11000L + Sys.getpid() %% 20000L
  for (port in first + seq(0L, by = 7L, length.out = 50L)) {
    server <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(server)) break
  }
  if (is.null(server)) {
    abort_tolvic("Could not open a local port for the workers to connect to.",
                 "tolvic_error_worker")
  }
  pool$server <- server
  pool$port <- port
  pool$token <- pool_token()
  invisible()
}

# Workers asked for that have yet to connect.
pool_waiting <- function(pool) length(pool$pending) + length(pool$starting)

# Forks `n` more workers, or starts them as new R processes (see
# start_fresh()), which connect when they are ready (see pool_accept()).
pool_spawn <- function(pool, n) {
  if (n <= 0) return(invisible())
  pool_listen(pool)
  if (is.null(pool$spill)) pool$spill <- spill_dir()
  if (isTRUE(pool$kept)) {
    lib <- fresh_library()
    if (!is.null(lib) && session_memory() > fork_memory()) return(start_fresh(pool, n, lib))
  }
  # Objects of the threaded messaging library under mirai that are garbage
  # here would be finalised by a child's first collection, which crashes it
  # (its threads are not forked) and with it, through R's clean-up on a
  # crash, the temporary folder it shares with this process. They are
  # finalised here first.
  if (isNamespaceLoaded("nanonext")) gc(verbose = FALSE)
  # A worker forked from a small session would inherit its small trigger for
  # collections, and collect every few chunks it reads (see gc_room()). The
  # trigger is raised here, once, for the workers to inherit: raised in each
  # of them, the collection it takes marks the whole heap they inherit and
  # so copies its pages (80 ms a worker in a session of 100 MB).
  gc_room(min(2^27, room_size()))
  for (i in seq_len(n)) {
    pool$pending <- c(pool$pending, parallel::mcparallel(worker_serve(pool), mc.set.seed = FALSE,
                                                         detached = TRUE)$pid)
  }
  invisible()
}

# Takes in the workers that have connected, or with `wait` all those still
# to connect (with `first`, until one is there). A connection that does not
# show the pool's token and the id of a worker it started is closed.
pool_accept <- function(pool, wait = FALSE, first = FALSE) {
  while (pool_waiting(pool)) {
    if (first && length(pool$pid)) wait <- FALSE
    if (!wait && !socketSelect(list(pool$server), timeout = 0)) break
    con <- tryCatch(suppressWarnings(
      socketAccept(pool$server, blocking = TRUE, open = "a+b",
                   timeout = if (length(pool$pending)) 60 else fresh_wait, options = "no-delay")),
      error = function(e) NULL)
    if (is.null(con)) {
      # None came in a minute: those forked are not coming.
      tools::pskill(pool$pending, tools::SIGKILL)
      pool$pending <- integer()
      # New processes that do not come in `fresh_wait` seconds cannot start
      # here (a library they cannot load, say): the session forks from now on.
      if (length(pool$starting)) {
        n <- length(pool$starting)
        pool$starting <- character()
        kept$fresh_failed <- TRUE
        message(sprintf(paste("Workers started as new R processes did not connect in %s;",
                              "this session forks its workers from now on."),
                        seconds(fresh_wait)))
        pool_spawn(pool, n)
        next
      }
      break
    }
    hello <- tryCatch(unserialize(con), error = function(e) NULL)
    fresh <- is.list(hello) && is.character(hello$id) && length(hello$id) == 1L &&
      hello$id %in% pool$starting && is.numeric(hello$pid) && length(hello$pid) == 1L
    if (!is.list(hello) || !identical(hello$token, pool$token) ||
        !(fresh || isTRUE(hello$pid %in% pool$pending))) {
      close(con)
      next
    }
    if (fresh) {
      # A new process has none of this session's settings: it takes those
      # of the package and of its readers.
      sent <- tryCatch({
        serialize(list(options = worker_options(), locale = worker_locale()), con)
        TRUE
      }, error = function(e) FALSE)
      pool$starting <- setdiff(pool$starting, hello$id)
      if (!sent) {
        close(con)
        next
      }
    }
    pool$pending <- setdiff(pool$pending, hello$pid)
    pool$pid <- c(pool$pid, hello$pid)
    pool$fresh <- c(pool$fresh, fresh)
    pool$con <- c(pool$con, list(con))
    pool$busy <- c(pool$busy, 0L)
    pool$since <- c(pool$since, 0)
  }
  invisible()
}

# Runs in the forked child: answers jobs until its connection closes. It
# first lets go of its copies of the parent's ends of the other workers'
# connections (of this pool and the kept one), so that each worker sees the
# end of its own when the parent goes.
worker_serve <- function(pool) {
  for (p in unique(list(pool, kept$pool))) {
    for (con in p$con) try(close(con), silent = TRUE)
    if (!is.null(p$server)) try(close(p$server), silent = TRUE)
  }
  # A worker that comes after its pool was closed finds no one to serve.
  con <- tryCatch(suppressWarnings(
    socketConnection("localhost", pool$port, blocking = TRUE, open = "a+b",
                     timeout = 30 * 24 * 3600, options = "no-delay")),
    error = function(e) NULL)
  if (is.null(con)) return(invisible())
  serialize(list(token = pool$token, pid = Sys.getpid(), id = pool$id), con)
  if (!is.null(pool$id)) {
    setup <- tryCatch(unserialize(con), error = function(e) NULL)
    if (!is.list(setup)) return(invisible())
    options(setup$options)
    for (category in names(setup$locale)) {
      suppressWarnings(Sys.setlocale(category, setup$locale[[category]]))
    }
    gc_room(min(2^27, room_size()))
  }
  repeat {
    msg <- tryCatch(unserialize(con), error = function(e) NULL)
    if (!is.list(msg)) break
    serialize(list(tag = msg$tag, value = spill_answer(pool, guarded_task(msg$job))), con)
    # A key task leaves the heap full of its garbage (its chunks' strings,
    # its key set) and R's trigger high: collected while this worker waits,
    # where no next job comes at once, not at the start of the next round's
    # task. On the 1e8-row file the rounds after took 0.3 s less.
    if (is.list(msg$job) && identical(msg$job$pass, "keys") &&
        !socketSelect(list(con), timeout = 0.05)) {
      gc()
    }
    # A worker kept for the session lets go of what its last call left (its
    # groups and reference values: a million string keys' groups and their
    # index alone are 153 MB by object.size()) once no job came for a while:
    # the rounds of a call come far quicker.
    if (!socketSelect(list(con), timeout = worker_idle)) {
      worker_forget()
      gc()
    }
  }
  close(con)
  invisible()
}

# Seconds without a job after which a worker lets go of its last call's
# values: well past the pauses within a call (about 2 s between the key
# round and the next on the 1e8-row file), where the collection that
# follows would delay a round.
worker_idle <- 10

worker_forget <- function() {
  for (e in list(worker_groups, worker_payload, task_groups)) {
    rm(list = ls(e, all.names = TRUE), envir = e)
  }
}

# Ends workers `which` of the pool and forgets them.
pool_drop <- function(pool, which) {
  if (!length(which)) return(invisible())
  for (w in which) try(close(pool$con[[w]]), silent = TRUE)
  tools::pskill(pool$pid[which], tools::SIGKILL)
  keep <- -which
  pool$pid <- pool$pid[keep]
  pool$fresh <- pool$fresh[keep]
  pool$con <- pool$con[keep]
  pool$busy <- pool$busy[keep]
  pool$since <- pool$since[keep]
  invisible()
}

# Forgets the idle workers that have gone since the pool last ran (whose
# connections, with no job on them, read as ended).
pool_prune <- function(pool) {
  if (!length(pool$pid)) return(invisible())
  ended <- socketSelect(pool$con, timeout = 0)
  pool_drop(pool, which(ended))
}

pool_close <- function(pool) {
  pool_drop(pool, seq_along(pool$pid))
  if (length(pool$pending)) tools::pskill(pool$pending, tools::SIGKILL)
  pool$pending <- integer()
  pool$starting <- character()
  if (!is.null(pool$server)) try(close(pool$server), silent = TRUE)
  pool$server <- NULL
  if (!is.null(pool$spill)) unlink(pool$spill, recursive = TRUE)
  pool$spill <- NULL
  invisible()
}

# Workers kept for the session, where it has grown large, are new R
# processes rather than forks of it. A child forked from a session writes
# its chunks into the memory it inherited, and the kernel copies each page
# of that memory as it is first written: a session that has read files
# holds hundreds of megabytes that R has freed but the allocator keeps, and
# its children took 0.18 to 0.42 s for 5e7 values on 8 workers where those
# of a fresh session took 0.07 s. A new process costs about 0.2 s to start,
# once (14 start side by side in 0.24 s), and inherits nothing.

# The resident memory of this session in bytes (its anonymous pages: the
# heap and the vectors it maps), or 0 where the system does not say.
session_memory <- function() {
  line <- tryCatch(grep("^RssAnon:", readLines("/proc/self/status", warn = FALSE), value = TRUE),
                   error = function(e) character())
  if (length(line) != 1L) return(0)
  kb <- suppressWarnings(as.numeric(sub("^RssAnon:[[:space:]]*([0-9]+).*$", "\\1", line)))
  if (is.na(kb)) 0 else kb * 1024
}

# The session's memory above which kept workers start anew: the option
# `tolvic.fork_memory` (bytes; `Inf` always forks), by default 256 MiB.
fork_memory <- function() {
  opt <- getOption("tolvic.fork_memory", 2^28)
  if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0) {
    stop(sprintf("The option `tolvic.fork_memory` must be a number of bytes, at least 0, not %s.",
                 describe(opt)), call. = FALSE)
  }
  opt
}

# The library that a new R process loads this package from: where this
# session loaded it, if installed there (not loaded from its sources), on
# a system with /proc (where the pool watches its workers), or NULL (also
# once new processes failed to come in this session).
fresh_library <- function() {
  if (isTRUE(kept$fresh_failed)) return(NULL)
  if (.Platform$OS.type != "unix" || !file.exists("/proc/self/status")) return(NULL)
  path <- getNamespaceInfo("tolvic", "path")
  if (!file.exists(file.path(path, "Meta", "package.rds"))) return(NULL)
  if (!file.exists(rscript())) return(NULL)
  # R_LIBS cannot hold a folder whose name holds its separator.
  if (any(grepl(.Platform$path.sep, c(dirname(path), .libPaths()), fixed = TRUE))) return(NULL)
  dirname(path)
}

rscript <- function() file.path(R.home("bin"), "Rscript")

# Seconds that new worker processes have to connect (about 0.2 s is usual).
fresh_wait <- 20

# The settings a new worker takes from this session: those of the package
# and of the readers it calls (data.table's, nanoparquet's).
worker_options <- function() {
  opts <- options()
  opts[grepl("^(tolvic|datatable|nanoparquet)\\.", names(opts))]
}

# The locale a new worker takes from this session, which may have set its
# own (strings are read, sorted and formatted by it), category by category.
worker_locale <- function() {
  categories <- c("LC_CTYPE", "LC_COLLATE", "LC_TIME", "LC_MONETARY", "LC_MESSAGES")
  locale <- vapply(categories, function(category) {
    tryCatch(Sys.getlocale(category), error = function(e) "")
  }, "")
  locale[nzchar(locale)]
}

# Starts `n` new R processes that load the package from `lib` and serve
# the pool (fresh_serve()). Each shows an id of its own when it connects.
start_fresh <- function(pool, n, lib) {
  libs <- paste(unique(c(lib, .libPaths())), collapse = .Platform$path.sep)
  # Their temporary folders in this session's, which goes with it: a worker
  # that is killed leaves its own behind.
  tmp <- file.path(tempdir(), "tolvic-workers")
  dir.create(tmp, showWarnings = FALSE)
  # The pool's token goes in the environment the processes inherit, which
  # only this user can read, not on their command lines, which every user
  # of the machine can.
  was <- Sys.getenv("TOLVIC_POOL_TOKEN", unset = NA)
  Sys.setenv(TOLVIC_POOL_TOKEN = pool$token)
  on.exit(if (is.na(was)) Sys.unsetenv("TOLVIC_POOL_TOKEN") else Sys.setenv(TOLVIC_POOL_TOKEN = was))
  for (i in seq_len(n)) {
    id <- basename(tempfile("worker"))
    call <- sprintf("tolvic:::fresh_serve(%d, %s, %s)", pool$port, deparse(id),
                    deparse(if (is.null(pool$spill)) "" else pool$spill))
    pool$starting <- c(pool$starting, id)
    # In a session of their own where the system can, so that an interrupt
    # at this session's terminal does not reach them (the session ends
    # those busy on its call; those idle would halt at their next job).
    args <- c("--no-init-file", "-e", shQuote(call))
    setsid <- Sys.which("setsid")
    command <- if (nzchar(setsid)) setsid else rscript()
    if (nzchar(setsid)) args <- c(shQuote(rscript()), args)
    system2(command, args, wait = FALSE,
            env = c(paste0("R_LIBS=", shQuote(libs)), paste0("TMPDIR=", shQuote(tmp))))
  }
  invisible()
}

# Runs in a new worker process: serves the pool at `port` until its
# connection closes.
fresh_serve <- function(port, id, spill) {
  pool <- new_pool()
  pool$port <- port
  pool$token <- Sys.getenv("TOLVIC_POOL_TOKEN")
  Sys.unsetenv("TOLVIC_POOL_TOKEN")
  pool$id <- id
  pool$spill <- if (nzchar(spill)) spill
  worker_serve(pool)
}
