window.vornShell.invoke('inline_checked', {});
