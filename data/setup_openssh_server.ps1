<#
.SYNOPSIS
    Installs and starts OpenSSH Server on this Windows machine, without network
    access, from the OpenSSH for Windows archives in the "openssh" folder beside
    this script.

.DESCRIPTION
    Re-runs itself as Administrator in a window of its own (the user approves the
    elevation prompt), then:
      1. unpacks OpenSSH-Win64.zip, OpenSSH-Win32.zip or OpenSSH-ARM64.zip (by
         processor) into "$env:ProgramFiles\OpenSSH" and registers the sshd
         service with its install-sshd.ps1 (skipped when sshd is already there);
      2. sets "Port" in "$env:ProgramData\ssh\sshd_config";
      3. opens the port in Windows Firewall (rule "Corvane-OpenSSH-Server");
      4. sets sshd to start automatically, (re)starts it and waits until the
         port listens;
      5. with -InstallToolkit, enables WinRM (PowerShell remoting) and installs
         the Corvane toolkit found beside this script into
         "$env:ProgramFiles\Corvane", adding it to the system PATH.
    Exit status 0 when sshd listens, 1 with a message otherwise.

.PARAMETER Port
    The TCP port sshd listens on (default 22).

.PARAMETER InstallToolkit
    Also enable WinRM and install the Corvane toolkit on this machine.

.EXAMPLE
    powershell -NoProfile -ExecutionPolicy Bypass -File setup_openssh_server.ps1 -Port 2222 -InstallToolkit
#>
[CmdletBinding()]
param(
    [ValidateRange(1, 65535)]
    [int]$Port = 22,
    [switch]$InstallToolkit,
    # Set by the script itself on its elevated run.
    [switch]$Elevated
)

$ErrorActionPreference = 'Stop'
$ScriptDir = Split-Path -Parent $PSCommandPath
$FirewallRule = 'Corvane-OpenSSH-Server'
$InstallDir = Join-Path $env:ProgramFiles 'OpenSSH'
$ToolkitDir = Join-Path $env:ProgramFiles 'Corvane'

function Test-Administrator {
    $identity = [Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object Security.Principal.WindowsPrincipal($identity)
    return $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}

function Write-Step([string]$Text) {
    Write-Host ''
    Write-Host "==> $Text" -ForegroundColor Cyan
}

function Wait-ForClose {
    if ($Host.Name -eq 'ConsoleHost') {
        [void](Read-Host 'Press Enter to close this window')
    }
}

# ---- 0. elevation: always re-run elevated in a window of our own -------------
if (-not $Elevated) {
    $arguments = @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', "`"$PSCommandPath`"",
                   '-Port', "$Port", '-Elevated')
    if ($InstallToolkit) { $arguments += '-InstallToolkit' }
    try {
        $child = Start-Process -FilePath 'powershell.exe' -ArgumentList $arguments -Verb RunAs -Wait -PassThru
    } catch {
        Write-Host "OpenSSH Server setup needs Administrator rights: $($_.Exception.Message)" -ForegroundColor Red
        exit 1
    }
    exit $child.ExitCode
}

$Host.UI.RawUI.WindowTitle = "Corvane: OpenSSH Server setup (port $Port)"

function Get-ArchiveName {
    $arch = $env:PROCESSOR_ARCHITEW6432
    if (-not $arch) { $arch = $env:PROCESSOR_ARCHITECTURE }
    switch ($arch) {
        'AMD64' { return 'OpenSSH-Win64.zip' }
        'ARM64' { return 'OpenSSH-ARM64.zip' }
        'x86'   { return 'OpenSSH-Win32.zip' }
        default { throw "Unsupported processor architecture: $arch" }
    }
}

function Install-OpenSSHServer {
    if (Get-Service -Name sshd -ErrorAction SilentlyContinue) {
        Write-Host 'The sshd service is already installed; keeping it.'
        return
    }
    $zip = Join-Path (Join-Path $ScriptDir 'openssh') (Get-ArchiveName)
    if (-not (Test-Path -LiteralPath $zip -PathType Leaf)) {
        throw "OpenSSH archive not found: $zip"
    }
    Write-Host "Unpacking $zip"
    $unpacked = Join-Path $env:TEMP ('corvane-openssh-' + [guid]::NewGuid().ToString('N'))
    try {
        Expand-Archive -LiteralPath $zip -DestinationPath $unpacked -Force
        # The archives hold one top folder (OpenSSH-Win64...); take its content.
        $source = $unpacked
        $top = @(Get-ChildItem -LiteralPath $unpacked)
        if ($top.Count -eq 1 -and $top[0].PSIsContainer) { $source = $top[0].FullName }
        New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
        Copy-Item -Path (Join-Path $source '*') -Destination $InstallDir -Recurse -Force
    } finally {
        Remove-Item -LiteralPath $unpacked -Recurse -Force -ErrorAction SilentlyContinue
    }
    $installer = Join-Path $InstallDir 'install-sshd.ps1'
    if (-not (Test-Path -LiteralPath $installer -PathType Leaf)) {
        throw "install-sshd.ps1 is missing from $InstallDir"
    }
    Write-Host 'Registering the sshd service'
    & powershell.exe -NoProfile -ExecutionPolicy Bypass -File $installer
    if ($LASTEXITCODE -ne 0) { throw "install-sshd.ps1 failed with exit status $LASTEXITCODE" }
    if (-not (Get-Service -Name sshd -ErrorAction SilentlyContinue)) {
        throw 'install-sshd.ps1 did not register the sshd service'
    }
}

function Set-SshdPort {
    $configDir = Join-Path $env:ProgramData 'ssh'
    $config = Join-Path $configDir 'sshd_config'
    if (-not (Test-Path -LiteralPath $config)) {
        New-Item -ItemType Directory -Force -Path $configDir | Out-Null
        $default = Join-Path $InstallDir 'sshd_config_default'
        if (Test-Path -LiteralPath $default) {
            Copy-Item -LiteralPath $default -Destination $config
        } else {
            Set-Content -LiteralPath $config -Value @() -Encoding Ascii
        }
    }
    $lines = @(Get-Content -LiteralPath $config)
    $found = $false
    $updated = foreach ($line in $lines) {
        if (-not $found -and $line -match '^\s*#?\s*Port\s+\d+\s*$') {
            $found = $true
            "Port $Port"
        } else {
            $line
        }
    }
    if (-not $found) { $updated = @("Port $Port") + $lines }
    Set-Content -LiteralPath $config -Value $updated -Encoding Ascii
    Write-Host "sshd_config: Port $Port ($config)"
}

function Open-FirewallPort {
    Get-NetFirewallRule -Name $FirewallRule -ErrorAction SilentlyContinue | Remove-NetFirewallRule
    New-NetFirewallRule -Name $FirewallRule -DisplayName "OpenSSH Server (sshd) on TCP $Port" `
        -Enabled True -Direction Inbound -Protocol TCP -Action Allow -LocalPort $Port | Out-Null
    Write-Host "Firewall rule '$FirewallRule' allows TCP $Port"
}

function Start-Sshd {
    Set-Service -Name sshd -StartupType Automatic
    # A restart picks up a changed port.
    Restart-Service -Name sshd -Force
    $deadline = (Get-Date).AddSeconds(30)
    while ((Get-Date) -lt $deadline) {
        if (Get-NetTCPConnection -LocalPort $Port -State Listen -ErrorAction SilentlyContinue) { return }
        Start-Sleep -Milliseconds 500
    }
    throw "sshd did not start listening on port $Port within 30 seconds"
}

function Install-Toolkit {
    Write-Host 'Enabling WinRM (PowerShell remoting)'
    Enable-PSRemoting -SkipNetworkProfileCheck -Force | Out-Null
    if (-not (Test-Path -LiteralPath (Join-Path $ScriptDir 'corvane.exe') -PathType Leaf)) {
        Write-Host 'The toolkit files are not beside this script; keeping the toolkit already installed.'
        return
    }
    Write-Host "Copying the toolkit to $ToolkitDir"
    New-Item -ItemType Directory -Force -Path $ToolkitDir | Out-Null
    Get-ChildItem -LiteralPath $ScriptDir | Where-Object { $_.Name -ne 'openssh' } |
        Copy-Item -Destination $ToolkitDir -Recurse -Force
    $machinePath = [Environment]::GetEnvironmentVariable('Path', 'Machine')
    if (($machinePath -split ';') -notcontains $ToolkitDir) {
        [Environment]::SetEnvironmentVariable('Path', ($machinePath.TrimEnd(';') + ';' + $ToolkitDir), 'Machine')
        Write-Host "Added $ToolkitDir to the system PATH"
    }
}

try {
    if (-not (Test-Administrator)) { throw 'This window is not running as Administrator.' }
    Write-Host "Corvane: setting up OpenSSH Server on port $Port" -ForegroundColor White

    Write-Step 'Installing OpenSSH Server from the bundled archive'
    Install-OpenSSHServer
    Write-Step "Configuring sshd to listen on port $Port"
    Set-SshdPort
    Write-Step 'Opening the firewall'
    Open-FirewallPort
    Write-Step 'Starting sshd'
    Start-Sshd
    if ($InstallToolkit) {
        Write-Step 'Installing the Corvane toolkit with WinRM support'
        Install-Toolkit
    }

    Write-Host ''
    Write-Host "Done: sshd is listening on port $Port and starts with Windows." -ForegroundColor Green
    Wait-ForClose
    exit 0
} catch {
    Write-Host ''
    Write-Host "OpenSSH Server setup failed: $($_.Exception.Message)" -ForegroundColor Red
    Wait-ForClose
    exit 1
}
