# Fits over shards that meet faults: a worker lost before or during the fit,
# a fit stopped and run again with a checkpoint, kept block files that
# disappear, an interrupt on the workers. Each fit that completes has the
# bits of the undisturbed fit.

# 300 clusters in four RDS shards (the quarters of the clusters).
fault_shards <- local({
    cache <- NULL
    function() {
        if (is.null(cache)) {
            d <- shard_test_data(K = 300L, seed = 11L)
            cache <<- write_test_shards(d, file.path(tempdir(), "gee-fault-tests"), "rds")
        }
        cache
    }
})

fault_fit <- function(files = fault_shards(), workers = NULL, keep = "auto", family = poisson,
                      corstr = "exchangeable", ...)
    gee(count ~ x + g + offset(log(t)), id = id, family = family, corstr = corstr,
        data = gee_shards(files, keep = keep), workers = workers, ...)

# The fit of the undisturbed shards in this process, computed once.
fault_reference <- local({
    fit <- NULL
    function() {
        if (is.null(fit))
            fit <<- fault_fit()
        fit
    }
})

psock_workers <- function(n) {
    cl <- parallel::makePSOCKcluster(n)
    parallel::clusterCall(cl, function(paths) .libPaths(c(paths, .libPaths())), .libPaths())
    cl
}

# Stops the workers still running; closes the connections of the others.
stop_workers <- function(cl)
    for (i in seq_along(cl))
        if (inherits(try(parallel::stopCluster(cl[i]), silent = TRUE), "try-error"))
            try(close(cl[[i]]$con), silent = TRUE)

worker_pids <- function(cl) unlist(parallel::clusterCall(cl, Sys.getpid))

kill_process <- function(pid) tools::pskill(pid, tools::SIGKILL)

# Sets the hook called at every pass of a fit over shards (label, when);
# a test that sets it clears it when it ends.
set_pass_hook <- function(hook) assign("pass", hook, envir = gee:::.gee_hooks)

clear_pass_hook <- function() set_pass_hook(NULL)

# A hook that calls action() when the pass 'label' starts for the n-th
# time, at 'when' ("sending" or "sent"), and counts the passes of each label.
counting_hook <- function(label = "", n = 0L, when = "sending", action = function() NULL) {
    counts <- integer()
    hook <- function(l, w) {
        if (w != "sending" && w != when)
            return(invisible())
        if (w == "sending")
            counts[l] <<- if (is.na(counts[l])) 1L else counts[l] + 1L
        if (l == label && w == when && counts[l] == n)
            action()
    }
    list(hook = hook, counts = function() counts)
}

stored_fits <- function(cl)
    unlist(parallel::clusterEvalQ(cl, length(ls(get0(".gee_shard_store", globalenv(),
                                                      ifnotfound = emptyenv())))))

block_folders <- function(cl)
    unlist(parallel::clusterEvalQ(cl, length(list.files(tempdir(), "^gee-blocks-"))))

test_that("a worker dead when the fit starts is left out, named in a warning", {
    skip_on_os("windows")
    sequential <- fault_reference()
    cases <- list(
        list(workers = 2L, dead = 2L, keep = "auto",
             warning = "worker 2 of the cluster does not respond: the fit runs on worker 1"),
        list(workers = 3L, dead = c(1L, 3L), keep = "disk",
             warning = "workers 1 and 3 of the cluster do not respond: the fit runs on worker 2"),
        list(workers = 1L, dead = 1L, keep = "auto",
             warning = "worker 1 of the cluster does not respond: the fit runs on this R process"))
    # three workers at the long level
    if (!long_tests())
        cases <- cases[-2L]
    for (case in cases) {
        cl <- psock_workers(case$workers)
        pids <- worker_pids(cl)
        for (w in case$dead)
            kill_process(pids[w])
        expect_warning(fit <- fault_fit(workers = cl, keep = case$keep), case$warning,
                       fixed = TRUE)
        expect_same_bits(fit, sequential)
        alive <- setdiff(seq_along(cl), case$dead)
        if (length(alive))
            expect_identical(stored_fits(cl[alive]), rep(0L, length(alive)))
        stop_workers(cl)
    }
})

test_that("the shards of a worker that dies during a pass are built again and run on the others", {
    on.exit(clear_pass_hook(), add = TRUE)
    skip_on_os("windows")
    sequential <- fault_reference()
    # the worker dies as the pass is sent (the n-th pass of that label): its
    # shards, held as 'keep' says, are built again where they are run
    cases <- list(
        list(keep = "memory", label = "moments", n = 2L, workers = 2L, dead = 2L,
             warning = "worker 2 of the cluster stopped responding during the moments pass: its shards were run again on worker 1"),
        list(keep = "disk", label = "design", n = 1L, workers = 2L, dead = 1L,
             warning = "worker 1 of the cluster stopped responding during the design pass: its shards were run again on worker 2"),
        list(keep = "none", label = "estimating", n = 1L, workers = 3L, dead = 2L,
             warning = "worker 2 of the cluster stopped responding during the estimating pass: its shards were run again on workers 1 and 3"),
        list(keep = "memory", label = "final", n = 1L, workers = 1L, dead = 1L,
             warning = "worker 1 of the cluster stopped responding during the final pass: its shards were run again on this R process"))
    # re-reading the shards in every pass, and three workers, at the long
    # level
    if (!long_tests())
        cases <- cases[-3L]
    for (case in cases) {
        cl <- psock_workers(case$workers)
        pids <- worker_pids(cl)
        hook <- counting_hook(case$label, case$n, action = function() kill_process(pids[case$dead]))
        set_pass_hook(hook$hook)
        expect_warning(fit <- fault_fit(workers = cl, keep = case$keep), case$warning,
                       fixed = TRUE, label = case$label)
        expect_same_bits(fit, sequential)
        alive <- setdiff(seq_along(cl), case$dead)
        if (length(alive)) {
            expect_identical(stored_fits(cl[alive]), rep(0L, length(alive)))
            expect_identical(block_folders(cl[alive]), rep(0L, length(alive)))
        }
        stop_workers(cl)
    }
})

test_that("a second worker lost while it runs the shards of the first leaves them to the last", {
    on.exit(clear_pass_hook(), add = TRUE)
    skip_on_os("windows")
    sequential <- fault_reference()
    cl <- psock_workers(3L)
    on.exit(stop_workers(cl), add = TRUE)
    pids <- worker_pids(cl)
    # worker 3 dies with the first moments pass; worker 2, which then holds
    # shards of worker 3, dies with the first estimating pass
    first <- counting_hook("moments", 1L, action = function() kill_process(pids[3L]))
    second <- counting_hook("estimating", 1L, action = function() kill_process(pids[2L]))
    set_pass_hook(function(label, when) {
        first$hook(label, when)
        second$hook(label, when)
    })
    warnings <- character()
    fit <- withCallingHandlers(fault_fit(workers = cl), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    expect_identical(warnings,
                     c("worker 3 of the cluster stopped responding during the moments pass: its shards were run again on workers 1 and 2",
                       "worker 2 of the cluster stopped responding during the estimating pass: its shards were run again on worker 1"))
    expect_same_bits(fit, sequential)
    expect_identical(stored_fits(cl[1L]), 0L)
})

test_that("a fit stopped with a checkpoint resumes where it stopped and gives the bits of a fit never stopped", {
    on.exit(clear_pass_hook(), add = TRUE)
    dir <- tempfile("gee-checkpoint-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    path <- file.path(dir, "fit.rds")
    control <- gee.control(checkpoint = path)
    # each iteration makes one moments pass
    reference <- fault_reference()
    iterations <- reference$iter
    expect_gt(iterations, 2L)
    # stopped in the third iteration (two are saved), or in the final pass
    # (the iterations are done, and only the final passes are left); on
    # socket workers at the long level
    cases <- list(
        list(label = "moments", n = 3L, workers = NULL, saved = 2L, done = FALSE),
        list(label = "final", n = 1L, workers = NULL, saved = iterations, done = TRUE))
    if (long_tests()) {
        cl <- psock_workers(2L)
        on.exit(stop_workers(cl), add = TRUE)
        cases <- c(cases, list(list(label = "estimating", n = 2L, workers = cl, saved = 1L,
                                    done = FALSE)))
    }
    for (case in cases) {
        stop_hook <- counting_hook(case$label, case$n, action = function()
            stop("the fit is stopped here", call. = FALSE))
        set_pass_hook(stop_hook$hook)
        expect_error(fault_fit(workers = case$workers, control = control),
                     "the fit is stopped here", fixed = TRUE)
        # the state of the last iteration, and no temporary file beside it
        expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "fit.rds")
        state <- readRDS(path)$state
        expect_identical(state[c("iterations", "done")], list(iterations = case$saved,
                                                             done = case$done))
        resumed <- counting_hook()
        set_pass_hook(resumed$hook)
        fit <- fault_fit(workers = case$workers, control = control)
        expect_same_bits(fit, reference)
        expect_identical(fit$iter, reference$iter)
        # it went on from the saved iteration, and removed its checkpoint
        expect_identical(unname(resumed$counts()["moments"]),
                         if (case$done) NA_integer_ else iterations - case$saved)
        # without computing the start values again
        expect_identical(unname(resumed$counts()["start values"]), NA_integer_)
        expect_false(file.exists(path))
    }
})

test_that("a checkpoint of another fit is refused, saying what differs", {
    on.exit(clear_pass_hook(), add = TRUE)
    files <- fault_shards()
    dir <- tempfile("gee-checkpoint-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    path <- file.path(dir, "fit.rds")
    control <- gee.control(checkpoint = path)
    # a copy of the shards whose second file is touched later
    copies <- file.path(dir, basename(files))
    file.copy(files, copies)
    set_pass_hook(counting_hook("moments", 2L, action = function()
        stop("the fit is stopped here", call. = FALSE))$hook)
    expect_error(fault_fit(copies, control = control), "the fit is stopped here", fixed = TRUE)
    clear_pass_hook()
    saved <- readBin(path, "raw", file.size(path))
    refusal <- function(what)
        sprintf("checkpoint file '%s' holds the state of another fit: %s; remove the file or give another path with gee.control(checkpoint = ...)",
                path, what)
    cases <- list(
        list(quote(fault_fit(copies, control = control, family = quasipoisson)),
             refusal("the family differs")),
        list(quote(fault_fit(copies, control = control, corstr = "independence")),
             refusal("the working correlation differs (structure, M, fixed matrix, scale or moments)")),
        list(quote(gee(count ~ x + offset(log(t)), id = id, family = poisson,
                       corstr = "exchangeable", data = gee_shards(copies), control = control)),
             refusal("the model differs (formula, identifiers, waves, weights, offset, subset, clusters or contrasts)")),
        list(quote(gee(count ~ x + g + offset(log(t)), id = id, weights = w, family = poisson,
                       corstr = "exchangeable", data = gee_shards(copies), control = control)),
             refusal("the model differs (formula, identifiers, waves, weights, offset, subset, clusters or contrasts)")),
        list(quote(fault_fit(copies[1:3], control = control)),
             refusal("the shards are other files")),
        # the same call under other contrasts: other coefficients
        list(quote({
            old <- options(contrasts = c("contr.sum", "contr.poly"))
            tryCatch(fault_fit(copies, control = control), finally = options(old))
        }), refusal("the coefficient names differ")),
        list(quote(fault_fit(copies, control = gee.control(checkpoint = path, maxit = 30))),
             refusal("the iteration settings differ (tol or maxit)")),
        list(quote({
            Sys.setFileTime(copies[2L], file.mtime(copies[2L]) - 3600)
            fault_fit(copies, control = control)
        }), refusal(sprintf("shard file '%s' has another size or modification time", copies[2L]))),
        list(quote({
            saveRDS(list(coefficients = 1), path)
            fault_fit(copies, control = control)
        }), sprintf("checkpoint file '%s' is not the state of a fit of gee: remove the file or give another path with gee.control(checkpoint = ...)",
                    path)),
        list(quote({
            saveRDS(1:3, path)
            fault_fit(copies, control = control)
        }), sprintf("checkpoint file '%s' is not the state of a fit of gee: remove the file or give another path with gee.control(checkpoint = ...)",
                    path)))
    for (case in cases) {
        writeBin(saved, path)
        expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]])[1L])
        # the refused file is left as it was found
        expect_true(file.exists(path))
    }
})

test_that("gee.control() checks the checkpoint path", {
    folder <- tempdir()
    cases <- list(
        list(1, "argument 'checkpoint' must be NULL or the path of a file, a single character string"),
        list(c("a.rds", "b.rds"), "argument 'checkpoint' must be NULL or the path of a file, a single character string"),
        list(NA_character_, "argument 'checkpoint' must be NULL or the path of a file, a single character string"),
        list(folder, sprintf("argument 'checkpoint' is the folder '%s': give the path of a file in it", folder)),
        list(file.path(folder, "no-such-folder", "fit.rds"),
             sprintf("argument 'checkpoint': the folder '%s' does not exist; the checkpoint file is written there",
                     file.path(folder, "no-such-folder"))))
    for (case in cases)
        expect_error(gee.control(checkpoint = case[[1L]]), case[[2L]], fixed = TRUE)
    expect_identical(gee.control(checkpoint = file.path(folder, "fit.rds"))$checkpoint,
                     file.path(folder, "fit.rds"))
    expect_null(gee.control()$checkpoint)
})

test_that("kept block files removed or truncated during a fit are built again from the shard", {
    on.exit(clear_pass_hook(), add = TRUE)
    files <- fault_shards()
    sequential <- fault_reference()
    current_blocks <- function() {
        folder <- list.files(tempdir(), "^gee-blocks-", full.names = TRUE)
        expect_length(folder, 1L)
        file.path(folder, "block-2.bin")
    }
    truncate <- function(path) {
        bytes <- readBin(path, "raw", file.size(path))
        writeBin(bytes[seq_len(length(bytes) %/% 2L)], path)
    }
    for (damage in list(unlink, truncate)) {
        size <- NULL
        sizes_later <- numeric()
        set_pass_hook(function(label, when) {
            if (label == "estimating" && is.null(size)) {
                path <- current_blocks()
                size <<- file.size(path)
                damage(path)
            } else if (label == "final") {
                sizes_later <<- file.size(current_blocks())
            }
        })
        expect_same_bits(fault_fit(keep = "disk"), sequential)
        # the file was written again, whole
        expect_identical(sizes_later, size)
        expect_length(list.files(tempdir(), "^gee-blocks-"), 0L)
    }
    # when the shard has changed since it was read, its blocks cannot be
    # built again: the fit stops naming the shard and the lost file
    dir <- tempfile("gee-shards-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    copies <- file.path(dir, basename(files))
    file.copy(files, copies)
    lost <- NULL
    set_pass_hook(function(label, when) {
        if (label == "moments" && is.null(lost)) {
            lost <<- current_blocks()
            unlink(lost)
            Sys.setFileTime(copies[2L], file.mtime(copies[2L]) + 60)
        }
    })
    message <- tryCatch(fault_fit(copies, keep = "disk"), error = conditionMessage)
    expect_identical(message,
                     sprintf("shard file '%s' changed during the fit, and its kept blocks ('%s') were lost: they cannot be built again from it; fit again",
                             copies[2L], lost))
    expect_length(list.files(tempdir(), "^gee-blocks-"), 0L)
    # a shard read in every pass (keep = "none") is checked each time
    set_pass_hook(counting_hook("estimating", 1L, action = function()
        Sys.setFileTime(copies[3L], file.mtime(copies[3L]) + 60))$hook)
    expect_error(fault_fit(copies, keep = "none"),
                 sprintf("shard file '%s' changed during the fit: a pass that reads it again would not sum the rows of the earlier passes; fit again",
                         copies[3L]), fixed = TRUE)
})

test_that("a fit stopped during a pass on the workers leaves them usable and removes its files", {
    on.exit(clear_pass_hook(), add = TRUE)
    skip_on_os("windows")
    sequential <- fault_reference()
    cl <- psock_workers(2L)
    on.exit(stop_workers(cl), add = TRUE)
    # the error stands for an interrupt: before the pass is sent, or while
    # the workers compute it (their values are still to be read)
    # before the pass is sent too, at the long level
    for (when in if (long_tests()) c("sent", "sending") else "sent") {
        set_pass_hook(counting_hook("estimating", 2L, when = when, action = function()
            stop("interrupted", call. = FALSE))$hook)
        expect_error(fault_fit(workers = cl, keep = "disk"), "interrupted", fixed = TRUE)
        clear_pass_hook()
        expect_identical(unlist(parallel::clusterCall(cl, function() 21L)), c(21L, 21L))
        expect_identical(stored_fits(cl), c(0L, 0L))
        expect_identical(block_folders(cl), c(0L, 0L))
        expect_same_bits(fault_fit(workers = cl, keep = "disk"), sequential)
    }
})
