# Jobs on the workers of a socket cluster, each call taking only the answers
# to its own jobs.
#
# A worker of a socket cluster answers the calls sent to it in order, one
# answer per call, whoever waits for it. A call of cluster_stats() that stops
# half-way (an interrupt, an error, a timeout) leaves answers owed; whatever
# reads the connection next would take them for its own. So every job carries
# a tag, the id of its call and its number, which the worker echoes in its
# answer: a call keeps the answers with its id and discards the others. On
# the way out a call that did not finish waits a little (`dispatch$grace`
# seconds) for the answers still owed to it, so that the cluster is left as
# it was found; answers that come later are discarded by the next call.
#
# A node carries one job at a time, the next job going to whichever node
# answers first, so that a job is sent only to a worker that is known to be
# idle, and the time a worker takes over a job is measured from when it was
# sent (or from the stale answer the worker sent last).

dispatch <- new.env(parent = emptyenv())
dispatch$grace <- 5
dispatch$calls <- 0

# Whether every node of `cl` speaks over a socket connection of its own, as
# the nodes of parallel::makePSOCKcluster() and makeForkCluster() do.
is_socket_cluster <- function(cl) {
  all(vapply(cl, function(node) {
    (inherits(node, "SOCKnode") || inherits(node, "SOCK0node")) &&
      inherits(node[["con"]], "sockconn")
  }, NA))
}

# An id unique to one run of jobs in this process. It does not draw from the
# random number generator, which belongs to the caller.
call_id <- function() {
  dispatch$calls <- dispatch$calls + 1
  sprintf("%d-%.0f-%.0f", Sys.getpid(), as.numeric(Sys.time()) * 1e6, dispatch$calls)
}

now <- function() proc.time()[["elapsed"]]

seconds <- function(s) sprintf("%s second%s", format(s), if (s == 1) "" else "s")

# The two ends of parallel's node protocol, which the package does not
# export. A call goes as parallel's sendCall() sends it (it knows each kind of
# node's serialisation); the worker answers with the list(type = "VALUE",
# value, success, time, tag) that unserialize() reads whole from the node's
# connection, tag included (parallel's recvResult() would drop the tag).
# Callers keep interrupts off around them: half a message would garble the
# connection for good.
node_send <- function(node, fun, args, tag) {
  send <- utils::getFromNamespace("sendCall", "parallel")
  send(node, fun, args, return = TRUE, tag = tag)
}

node_receive <- function(node) unserialize(node$con)

# Runs fun(jobs[[k]]) on the nodes of `cl` and returns the values in the order
# of the jobs. `what[k]` says what job k does, for messages ("read chunks 5 to
# 8"). With as many jobs as nodes, job k runs on node k. `tick()` is called
# after each answer; `timeout` is the most seconds a worker may take over one
# job. Nodes that stop or keep silent are marked in `state$lost`, when given.
socket_run <- function(cl, fun, jobs, what, tick = NULL, timeout = Inf, state = NULL) {
  n <- length(jobs)
  out <- vector("list", n)
  if (!n) return(out)
  st <- new.env(parent = emptyenv())
  st$id <- call_id()
  st$busy <- integer(length(cl))
  st$since <- numeric(length(cl))
  st$lost <- logical(length(cl))
  st$stale <- 0
  finished <- FALSE
  on.exit({
    socket_leave(st, cl, finished)
    if (!is.null(state)) state$lost <- state$lost | st$lost
  })
  nxt <- 1L
  # The job is the node's before it is sent, so that an interrupt, which
  # waits for the sending to end, leaves it owed.
  start <- function(node) {
    k <- nxt
    nxt <<- nxt + 1L
    failed <- suspendInterrupts({
      st$busy[node] <- k
      st$since[node] <- now()
      tryCatch({
        node_send(cl[[node]], fun, list(jobs[[k]]), tag = list(id = st$id, job = k))
        NULL
      }, error = conditionMessage)
    })
    if (!is.null(failed)) {
      st$lost[node] <- TRUE
      stop(sprintf(paste0("Worker %d of `cl` could not be sent its next job (%s): it has ",
                          "stopped (killed, or out of memory), or its connection broke. The ",
                          "cluster has lost it: stop it with parallel::stopCluster() and make ",
                          "a new one."), node, failed),
           call. = FALSE)
    }
  }
  for (node in seq_len(min(n, length(cl)))) start(node)
  for (i in seq_len(n)) {
    r <- socket_next(st, cl, what, timeout)
    if (!isTRUE(r$msg$success)) {
      stop(sprintf("On worker %d of `cl`: %s", r$node, paste(as.character(r$msg$value),
                                                              collapse = "\n")),
           call. = FALSE)
    }
    out[r$job] <- list(r$msg$value)
    if (nxt <= n) start(r$node)
    if (!is.null(tick)) tick()
  }
  finished <- TRUE
  out
}

# Waits for the next answer to a job of this call: list(node, job, msg).
# Answers to other calls are counted and dropped; a worker that stops or
# keeps silent past `timeout` is an error.
socket_next <- function(st, cl, what, timeout) {
  repeat {
    on <- which(st$busy > 0L)
    wait <- if (is.finite(timeout)) max(0, min(st$since[on]) + timeout - now())
    ready <- socketSelect(lapply(cl[on], `[[`, "con"), timeout = wait)
    if (!any(ready)) {
      late <- on[st$since[on] + timeout <= now()]
      if (length(late)) {
        node <- late[1L]
        st$lost[node] <- TRUE
        stop(sprintf(paste0(
          "Worker %d of `cl` gave no answer in %s (`timeout`) while it %s: it may ",
          "be stopped, swapping, or need more time for the job. The cluster can be used ",
          "again once the worker answers (a later call discards that answer); if it never ",
          "does, stop the cluster with parallel::stopCluster() and make a new one."),
          node, seconds(timeout), what[st$busy[node]]), call. = FALSE)
      }
      next
    }
    node <- on[which(ready)[1L]]
    job <- st$busy[node]
    r <- socket_take(st, cl, node)
    if (r$kind == "lost") {
      stop(sprintf(paste0("Worker %d of `cl` stopped (killed, or out of memory) while it %s. ",
                          "The cluster has lost it: stop it with parallel::stopCluster() ",
                          "and make a new one."), node, what[job]), call. = FALSE)
    }
    if (r$kind == "ours") return(list(node = node, job = job, msg = r$msg))
  }
}

# Reads the answer waiting on `node` and notes what it was: "ours" (the node
# is free again), "stale" (left by an earlier call; the node starts on this
# call's job now) or "lost" (the worker is gone). The reading and the note go
# together, whatever interrupts.
socket_take <- function(st, cl, node) {
  suspendInterrupts({
    msg <- tryCatch(node_receive(cl[[node]]), error = function(e) e)
    if (inherits(msg, "error")) {
      st$lost[node] <- TRUE
      kind <- "lost"
    } else if (is_answer_to(msg, st$id, st$busy[node])) {
      st$busy[node] <- 0L
      kind <- "ours"
    } else {
      st$stale <- st$stale + 1
      st$since[node] <- now()
      kind <- "stale"
    }
    list(kind = kind, msg = msg)
  })
}

is_answer_to <- function(msg, id, job) {
  tag <- if (is.list(msg)) msg$tag
  is.list(tag) && identical(tag$id, id) && identical(tag$job, job)
}

# On the way out: a call that did not finish collects what its workers still
# owe it, for up to `dispatch$grace` seconds, and says what it leaves behind.
socket_leave <- function(st, cl, finished) {
  if (!finished) {
    deadline <- now() + dispatch$grace
    repeat {
      on <- which(st$busy > 0L & !st$lost)
      left <- deadline - now()
      if (!length(on) || left <= 0) break
      ready <- socketSelect(lapply(cl[on], `[[`, "con"), timeout = left)
      for (node in on[ready]) socket_take(st, cl, node)
    }
    on <- which(st$busy > 0L & !st$lost)
    if (length(on)) {
      message(sprintf(paste0("%s of `cl` still %s on jobs of the call that stopped; ",
                             "the next cluster_stats() on this cluster discards their answers."),
                      workers_named(on), if (length(on) == 1L) "works" else "work"))
    }
  }
  if (st$stale > 0) {
    message(sprintf("Discarded %s left on `cl` by an earlier call that did not finish.",
                    if (st$stale == 1) "an answer" else paste(st$stale, "answers")))
  }
}

# "Worker 2", "Workers 1, 3 and 4".
workers_named <- function(nodes, capital = TRUE) {
  w <- if (capital) "Worker" else "worker"
  if (length(nodes) == 1L) return(sprintf("%s %d", w, nodes))
  sprintf("%ss %s and %d", w, paste(nodes[-length(nodes)], collapse = ", "), nodes[length(nodes)])
}
